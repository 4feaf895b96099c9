#!/usr/bin/env bash
# marrowlink-model node outbound / configuration / validate-core: the command-line contract.
set -euo pipefail
tool="$(realpath "$1")"
source "$(dirname "$0")/expect.bash"

trojan='{"name":"n","host":"h.example","password":"pw"}'
outbound='{"password":"pw","server":"h.example","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"min_version":"1.2","server_name":"h.example"},"type":"trojan"}'
resolved='{"password":"pw","server":"192.0.2.7","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,"min_version":"1.2","server_name":"h.example"},"type":"trojan"}'
document() { # PORT OUTBOUND
    printf '{"dns":{"final":"bootstrap","servers":[{"server":"1.1.1.1","tag":"bootstrap","type":"https"}]},"inbounds":[{"listen":"127.0.0.1","listen_port":%s,"set_system_proxy":false,"tag":"mixed-in","type":"mixed"}],"log":{"level":"warn"},"outbounds":[%s],"route":{"default_domain_resolver":"bootstrap","final":"proxy"}}\n' "$1" "$2"
}

expect "outbound" 0 "$outbound"$'\n' "" "$trojan" node outbound
expect "outbound resolved" 0 "$resolved"$'\n' "" "$trojan" node outbound --resolved-address 192.0.2.7
expect "outbound empty resolved" 0 "$outbound"$'\n' "" "$trojan" node outbound --resolved-address ""
expect "vmess types" 0 '{"alter_id":0,"security":"auto","server":"v","server_port":1,"tag":"proxy","type":"vmess","uuid":"u"}'$'\n' "" \
    '{"name":"n","host":"v","port":1,"kind":"vmess","uuid":"u","tlsEnabled":false}' node outbound
expect "socks version text" 0 '{"server":"s","server_port":1080,"tag":"proxy","type":"socks","version":"5"}'$'\n' "" \
    '{"name":"n","host":"s","port":1080,"kind":"socks","password":"unused"}' node outbound
expect "custom" 0 '{"tag":"proxy","type":"direct"}'$'\n' "" \
    '{"name":"n","kind":"custom","customJSON":"{\"type\":\"direct\",\"tag\":\"x\"}"}' node outbound
expect "custom invalid" 0 '{"tag":"proxy"}'$'\n' "" '{"name":"n","kind":"custom","customJSON":"[1"}' node outbound

expect "configuration" 0 "$(document 8303 "$outbound")"$'\n' "" "$trojan" node configuration
expect "configuration port" 0 "$(document 8310 "$resolved")"$'\n' "" "$trojan" \
    node configuration --port 8310 --resolved-address 192.0.2.7
expect "configuration negative port" 0 "$(document -1 "$outbound")"$'\n' "" "$trojan" node configuration --port -1
expect "configuration bad port" 64 "" "*" "$trojan" node configuration --port 80a
expect "configuration port twice" 64 "" "*" "$trojan" node configuration --port 1 --port 2
expect "outbound missing value" 64 "" "*" "$trojan" node outbound --resolved-address
expect "outbound stray argument" 64 "" "*" "$trojan" node outbound extra
expect "outbound bad node" 2 "" "*" '{"host":"h"}' node outbound
expect "outbound not JSON" 2 "" "*" '{' node outbound

# The core check with fake cores in the working directory and a temporary directory of our own.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run/core" "$work/tmp"
cd "$work/run"
export TMPDIR="$work/tmp"
core="$work/run/core/sing-box"

expect "validate-core without core" 1 "" $'应用缺少内核，请重新安装\n' "$trojan" node validate-core
printf '#!/bin/sh\nexit 0\n' >"$core"
chmod 0644 "$core"
expect "validate-core core not executable" 1 "" $'应用缺少内核，请重新安装\n' "$trojan" node validate-core
chmod 0755 "$core"
printf '#!/bin/sh\necho loud; echo louder >&2\n[ "$1 $2" = "check -c" ] && [ -f "$3" ] && cp "$3" "%s/seen.json"\n' "$work" >"$core"
expect "validate-core accepted" 0 "" "" "$trojan" node validate-core
if [[ "$(cat "$work/seen.json")" != "$(document 8303 "$outbound" | tr -d '\n')" ]]; then
    echo "FAIL validate-core document: $(cat "$work/seen.json")" >&2
    failures=$((failures + 1))
fi
printf '#!/bin/sh\necho rejected >&2\nexit 1\n' >"$core"
expect "validate-core rejected" 1 "" $'线路参数未通过校验，请检查协议、密钥格式及高级参数\n' "$trojan" node validate-core
expect "validate-core stray option" 64 "" "*" "$trojan" node validate-core --fast
if [[ -n "$(ls -A "$work/tmp")" ]]; then
    echo "FAIL scratch directories left: $(ls -A "$work/tmp")" >&2
    failures=$((failures + 1))
fi

finish
