#!/bin/bash
# The helper's one-shot command line: --help and --version on standard output; usage errors exit
# 64 with the usage line on standard error; --client-requirement prints a signed client's
# designated requirement or one of the fixed messages.
set -uo pipefail
helper=$1
codesign=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS STDOUT STDERR ARGS...
expect() {
    local status=$1 out=$2 err=$3 got_status
    shift 3
    "$helper" "$@" >"$work/out" 2>"$work/err"
    got_status=$?
    if [ "$got_status" != "$status" ] || [ "$(cat "$work/out")" != "$out" ] || [ "$(cat "$work/err")" != "$err" ]; then
        echo "FAILED: $* -> status $got_status, out '$(cat "$work/out")', err '$(cat "$work/err")'"
        failures=$((failures + 1))
    fi
}

usage='usage: marrowlink-network-helper [--client-requirement PATH | --help | --version]'
# Wrong usage: the reason, then the usage line.
for case in "--client-requirement|--client-requirement needs a PATH" \
    "--client-requirement $helper extra|--client-requirement takes one PATH" \
    "--CLIENT-REQUIREMENT $helper|unknown argument '--CLIENT-REQUIREMENT'" \
    "-client-requirement $helper|unknown argument '-client-requirement'" \
    "--client-requirement=$helper|unknown argument '--client-requirement=$helper'" \
    "ping pong|unknown argument 'ping'" "a b c|unknown argument 'a'" \
    "--help extra|--help takes no further arguments" \
    "--version --help|--version takes no further arguments" "-v|unknown argument '-v'" \
    "--HELP|unknown argument '--HELP'" "help|unknown argument 'help'" \
    "--versions|unknown argument '--versions'"; do
    # shellcheck disable=SC2086 # split on purpose: each word is one argument
    expect 64 "" "marrowlink-network-helper: ${case#*|}
$usage" ${case%%|*}
done
expect 64 "" "marrowlink-network-helper: unknown argument ''
$usage" ""

expect 0 "marrowlink-network-helper $version" "" --version
for flag in --help -h; do
    "$helper" "$flag" >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" != 0 ] || [ -s "$work/err" ] || [ "$(head -n 1 "$work/out")" != "usage: marrowlink-network-helper" ] ||
        ! grep -q -- '--client-requirement PATH' "$work/out" || ! grep -q -- '--version' "$work/out" ||
        ! grep -q 'Exit status: 0 done; 1 failure' "$work/out"; then
        echo "FAILED: $flag -> status $status, out '$(cat "$work/out")', err '$(cat "$work/err")'"
        failures=$((failures + 1))
    fi
done

expect 1 "" "marrowlink-network-helper: code $work/missing: No such file or directory (无法读取客户端签名)" \
    --client-requirement "$work/missing"

openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
cp "$helper" "$work/client"
"$codesign" sign --key "$work/key.pem" --identifier com.marrowlink.mac "$work/client" >/dev/null
"$helper" --client-requirement "$work/client" >"$work/out" 2>"$work/err"
status=$?
if [ "$status" != 0 ] || [ -s "$work/err" ] || [ "$(wc -l <"$work/out")" != 1 ] ||
    ! grep -Eq '^identifier "com\.marrowlink\.mac" and certificate leaf = H"[0-9a-fA-F]{64}"$' "$work/out"; then
    echo "FAILED: requirement of a signed client: status $status, out '$(cat "$work/out")'"
    failures=$((failures + 1))
fi

# Output that cannot be written is an error that says so, not a silent failure.
for args in "--client-requirement $work/client" --help --version; do
    # shellcheck disable=SC2086
    "$helper" $args >/dev/full 2>"$work/err"
    status=$?
    if [ "$status" != 1 ] || ! grep -q 'standard output: No space left on device' "$work/err"; then
        echo "FAILED: $args to a full output: status $status, err '$(cat "$work/err")'"
        failures=$((failures + 1))
    fi
done

# The same client with one byte changed no longer validates.
printf 'X' | dd of="$work/client" bs=1 seek=100 conv=notrunc status=none
expect 1 "" "marrowlink-network-helper: signature does not verify (客户端签名校验失败)" --client-requirement "$work/client"

exit $((failures > 0))
