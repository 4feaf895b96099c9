#!/usr/bin/env bash
# marrowlink-model metadata ...: the command-line contract.
set -euo pipefail
tool="$1"
source "$(dirname "$0")/expect.bash"

document='{"api_gateway":["https://g.example"],"website_proxy":"https://m.example/x?y"}'
expect "decode plain" 0 "$document"$'\n' "" "$document" metadata decode

scrambled="$(printf '%s' '{"website_official":"https://o.example"}' | "$tool" metadata scramble)"
text="${scrambled//\"/}"
expect "decode scrambled body" 0 '{"website_official":"https://o.example"}'$'\n' "" $'\n '"$text"$'\n' metadata decode
expect "decode scrambled message" 0 '{"website_official":"https://o.example"}'$'\n' "" "{\"message\":$scrambled}" metadata decode
expect "decode not base64" 1 "" $'入口配置解析失败\n' '{"other":1}' metadata decode
expect "decode array document" 1 "" $'入口配置解析失败\n' "W10=" metadata decode
nope="$(printf 'not json' | "$tool" metadata scramble)"
expect "decode not JSON" 2 "" "*" "${nope//\"/}" metadata decode
expect "scramble short" 0 '"e30="'$'\n' "" '{}' metadata scramble

expect "gateway" 0 '"https://g.example/clients/"'$'\n' "" "" metadata gateway https://g.example
expect "gateway path" 0 '"https://g.example:8443/api/?q#f"'$'\n' "" "" metadata gateway 'https://g.example:8443/api?q#f'
expect "gateway http" 1 "" $'登录网关必须使用 HTTPS\n' "" metadata gateway http://g.example
expect "gateway blanks" 1 "" $'登录网关必须使用 HTTPS\n' "" metadata gateway ' https://g.example'
expect "gateway no argument" 64 "" "*" "" metadata gateway

default="$("$tool" metadata official-website <<<null)"
[[ "$default" == '"https://'* ]] || { echo "FAIL default website $default" >&2; failures=$((failures + 1)); }
expect "official" 0 '"https://o.example"'$'\n' "" '{"website_official":"https://o.example"}' metadata official-website
expect "official http" 0 "$default"$'\n' "" '{"website_official":"http://o.example"}' metadata official-website
expect "official bad input" 2 "" "*" '"x"' metadata official-website

expect "legal" 0 '"https://g1.example/terms"'$'\n' "" '{"website_proxy":"http://m.example"}' \
    metadata legal-url --path /terms --gateway ftp://x --gateway 'https://g1.example/a?b#c'
expect "legal null" 0 "${default%\"}/privacy\""$'\n' "" ' null ' metadata legal-url --path /privacy
expect "legal relative path" 0 "$default"$'\n' "" 'null' metadata legal-url --path terms
expect "legal no path" 64 "" "*" 'null' metadata legal-url

expect "mirror" 0 '"https://m.example/x?y"'$'\n' "" "$document" metadata mirror-website
expect "mirror missing" 1 "" $'服务器未返回有效的 HTTPS 镜像站点地址\n' '{}' metadata mirror-website
expect "mirror null" 2 "" "*" 'null' metadata mirror-website

expect "registration gateway" 0 '"https://g.example/clients/signup"'$'\n' "" "$document" metadata registration-url
expect "registration url" 0 '"https://r.example"'$'\n' "" '{"register_url":"https://r.example"}' metadata registration-url
expect "registration bad url" 1 "" $'注册页面地址无效\n' '{"register_url":""}' metadata registration-url
expect "registration none" 1 "" $'服务器未提供有效的注册入口\n' '{"api_gateway":["http://g"]}' metadata registration-url

expect "is-newer" 0 $'true\n' "" "" metadata is-newer 1.2.10 1.2.9
expect "is-newer equal" 0 $'false\n' "" "" metadata is-newer 1.2 1.2.0
expect "is-newer unreadable" 0 $'false\n' "" "" metadata is-newer v2 1
expect "is-newer one argument" 64 "" "*" "" metadata is-newer 1

expect "user-agent" 0 '"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15"'$'\n' "" "" metadata user-agent

finish
