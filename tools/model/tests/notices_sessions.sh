#!/usr/bin/env bash
# marrowlink-model notice / session / saved-login: the command-line contract.
set -euo pipefail
tool="$1"
source "$(dirname "$0")/expect.bash"

notice='{"action":"none","body":"","id":"n1","level":"info","pinned":true,"title":"t","url":"HTTPS://x.example/a"}'
expect "notice decode" 0 "$notice"$'\n' "" "$notice" notice decode
expect "notice decode sortOrder" 0 '{"action":"a","body":"b","id":"i","level":"l","pinned":false,"sortOrder":-2,"title":"t","url":""}'$'\n' "" \
    '{"id":"i","title":"t","body":"b","level":"l","action":"a","url":"","pinned":false,"sortOrder":-2,"x":1}' notice decode
expect "notice decode no pinned" 2 "" "*" '{"id":"i","title":"t","body":"","level":"info","action":"none","url":""}' notice decode
expect "notice safe-url" 0 '"HTTPS://x.example/a"'$'\n' "" "$notice" notice safe-url
expect "notice safe-url other scheme" 0 $'null\n' "" "${notice/HTTPS:\/\/x.example\/a/javascript:alert(1)}" notice safe-url
expect "notice parse-v7" 0 '{"action":"open_url","body":"Body","id":"notice-Hi","level":"warning","pinned":false,"sortOrder":3,"title":"Hi","url":"https://x.example"}'$'\n' "" \
    '{"protocol":"Notice","name_en":"Hi","order":"3","notice":{"body_en":"Body","level":"WARNING","action":"Open_URL","url":"https://x.example","pinned":false}}' notice parse-v7
expect "notice parse-v7 not a notice" 0 $'null\n' "" '{"protocol":"trojan","name_cn":"x"}' notice parse-v7
expect "notice parse-v7 array" 0 $'null\n' "" '[{"protocol":"notice","name_cn":"x"}]' notice parse-v7
expect "notice stray option" 64 "" "*" "$notice" notice decode --x

node='{"alpn":"","congestionControl":"cubic","countryCode":"","customJSON":"","flow":"","host":"h","id":"N","kind":"trojan","manual":true,"method":"aes-128-gcm","name":"n","obfsPassword":"","password":"p","path":"/","port":443,"realityPublicKey":"","realityShortID":"","serviceName":"","sni":"","tlsEnabled":true,"transport":"tcp","transportHost":"","username":"","uuid":""}'
session() { # NOTICES PERIOD
    printf '{"gateway":"g","name":"u","nodes":[%s],"notices":%s,"period":"%s","refreshToken":"r","token":"t","userID":"1"}' "$node" "$1" "$2"
}
expect "session decode" 0 "$(session '[]' '2030-01-01')"$'\n' "" \
    '{"gateway":"g","token":"t","refreshToken":"r","userID":"1","name":"u","period":"2030-01-01","nodes":[{"id":"N","name":"n","host":"h","password":"p"}]}' session decode
expect "session decode notices" 0 "$(session "[$notice]" 'x')"$'\n' "" "$(session "[$notice]" 'x')" session decode
expect "session decode null notices" 0 "$(session '[]' 'x')"$'\n' "" "$(session 'null' 'x')" session decode
expect "session without nodes" 2 "" "*" '{"gateway":"g","token":"t","refreshToken":"r","userID":"1","name":"u","period":""}' session decode
expect "session bad node" 2 "" "*" "$(session '[]' 'x' | sed 's/"nodes":\[[^]]*\]/"nodes":[{"kind":"x"}]/')" session decode
expect "display-period" 0 '"2025-06-30 23:59:59"'$'\n' "" "$(session '[]' ' 2025-06-30 23:59:59\n')" session display-period
expect "display-period long" 0 '"长期"'$'\n' "" "$(session '[]' '2099-12-29')" session display-period
expect "display-period blank" 0 '"未知"'$'\n' "" "$(session '[]' ' ')" session display-period

expect "saved-login decode" 0 '{"email":"a@b.c","password":"p"}'$'\n' "" '{"password":"p","email":"a@b.c"}' saved-login decode
expect "saved-login missing" 2 "" "*" '{"email":"a@b.c"}' saved-login decode

finish
