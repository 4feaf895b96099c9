#!/usr/bin/env bash
# marrowlink-model node ...: output streams and exit statuses of the command-line contract.
set -euo pipefail
tool="$1"
source "$(dirname "$0")/expect.bash"

decoded='{"alpn":"","congestionControl":"cubic","countryCode":"JP","customJSON":"","flow":"","host":"h.example","id":"N1","kind":"vless","manual":true,"method":"aes-128-gcm","name":"line","obfsPassword":"","password":"","path":"/","port":8443,"realityPublicKey":"","realityShortID":"","serviceName":"","sni":"","sortOrder":0,"tlsEnabled":true,"transport":"tcp","transportHost":"","username":"","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}'
node='{"id":"N1","name":"line","host":"h.example","port":8443,"kind":"vless","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","countryCode":" jp\n","sortOrder":0,"extra":[1]}'

expect "decode" 0 "$decoded"$'\n' "" "$node" node decode
expect "decode is stable" 0 "$decoded"$'\n' "" "$decoded" node decode
expect "validate passes silently" 0 "" "" "$node" node validate
expect "validate message" 1 "" $'请填写有效的 UUID\n' '{"name":"n","host":"h","kind":"tuic","password":"p","uuid":"x"}' node validate
expect "validate address" 1 "" $'请填写有效服务器地址与端口（1–65535）\n' '{"name":"n","host":"h","port":0,"password":"p"}' node validate

expect "decode wrong type" 2 "" "*" '{"name":"n","port":"443"}' node decode
expect "decode missing name" 2 "" "*" '{"host":"h"}' node decode
expect "decode unknown kind" 2 "" "*" '{"name":"n","kind":"Trojan"}' node decode
expect "decode huge number" 2 "" "*" '{"name":"n","port":123456789012345678901234567890}' node decode
expect "decode array" 2 "" "*" '[{"name":"n"}]' node decode
expect "not JSON" 2 "" "*" '{"name":' node decode
expect "bare scalar" 2 "" "*" '"n"' node validate
expect "invalid UTF-8" 2 "" "*" $'{"name":"\xff"}' node decode
expect "deep nesting" 2 "" "*" "$(printf '[%.0s' {1..5000})" node decode
expect "empty input" 2 "" "*" "" node server

expect "server" 0 '{"alpn":"","congestionControl":"cubic","countryCode":"","customJSON":"","flow":"","host":"ss.example","id":"server-5","kind":"shadowsocks","manual":false,"method":"aes-256-gcm","name":"ss.example","obfsPassword":"","password":"pw","path":"/","port":8388,"realityPublicKey":"","realityShortID":"","serviceName":"","sni":"","tlsEnabled":false,"transport":"tcp","transportHost":"","username":"","uuid":""}'$'\n' "" \
    '{"id":5,"remoteAddr":" ss.example ","remotePort":"8388","route_type":" SS ","password":"pw","tls":true}' node server
expect "server-v7" 0 '{"alpn":"h2,http/1.1","congestionControl":"cubic","countryCode":"DE","customJSON":"","flow":"","host":"de.example","id":"server-9","kind":"hysteria2","manual":false,"method":"aes-128-gcm","name":"Berlin","obfsPassword":"salt","password":"p2","path":"/","port":443,"realityPublicKey":"","realityShortID":"","serviceName":"","sni":"","sortOrder":3,"tlsEnabled":true,"transport":"tcp","transportHost":"","username":"","uuid":""}'$'\n' "" \
    '{"id":9,"host":"de.example","protocol":"HY2","name_en":"Berlin","country":"de","order":"3","auth":{"password":"p2"},"tls":{"alpn":["h2","http/1.1"]},"obfs":{"type":"salamander","password":"salt"}}' node server-v7
expect "server protocol" 1 "" $'暂不支持服务器协议「tuic」\n' '{"protocol":"TUIC","remoteAddr":"h"}' node server
expect "server-v7 protocol untrimmed" 1 "" $'暂不支持服务器协议「 ss 」\n' '{"protocol":" ss "}' node server-v7
expect "server validation" 1 "" $'请填写服务器密码\n' '{"remoteAddr":"h"}' node server
expect "server record not an object" 2 "" "*" '[1]' node server

expect "unknown operation" 64 "" "*" "" node encode
expect "stray option" 64 "" "*" "$node" node decode --pretty

finish
