#!/usr/bin/env bash
# marrowlink-model --help, --version and wrong usage: what a new user is shown.
set -euo pipefail
tool="$1"
version="$2"
source "$(dirname "$0")/expect.bash"

# run ARGS...: sets out, err and status (standard input empty).
run() {
    local o e
    o="$(mktemp)" e="$(mktemp)"
    status=0
    "$tool" "$@" </dev/null >"$o" 2>"$e" || status=$?
    out="$(cat "$o")" err="$(cat "$e")"
    rm -f "$o" "$e"
}
# check NAME CONDITION...: counts a failure when the condition does not hold.
check() {
    local name="$1"
    shift
    if ! "$@"; then
        echo "FAIL $name (status $status)" >&2
        echo "  stdout: $out" >&2
        echo "  stderr: $err" >&2
        failures=$((failures + 1))
    fi
}
has() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }

expect "version" 0 "marrowlink-model $version"$'\n' "" "" --version

run --help
check "help exits 0 on standard output" test "$status" = 0 -a -z "$err"
help="$out"
for group in node notice session saved-login metadata; do
    check "help lists group $group" has "$help" $'\n'"$group:"
done
# Every operation the help lists is one the tool runs, and says what it reads and prints.
while read -r group operation; do
    run "$group" "$operation" --help
    check "$group $operation --help" test "$status" = 0 -a -z "$err"
    check "$group $operation usage" has "$out" "usage: marrowlink-model $group $operation"
    check "$group $operation summary" has "$out" "->"
    # Only what reads standard input shows it.
    if has "$out" "  nothing -> "; then
        check "$group $operation reads nothing" lacks "$out" "< INPUT"
    else
        check "$group $operation reads its input" has "$out" " < INPUT"$'\n'
    fi
done < <(awk '/^[a-z-]+:$/ { group = substr($1, 1, length($1) - 1); next }
              group != "" && /^  [a-z]/ { print group, $1 }' <<<"$help")
for operation in "node decode" "node server-v7" "node configuration" "notice parse-v7" \
    "session display-period" "saved-login decode" "metadata legal-url" "metadata is-newer"; do
    check "help lists $operation" has "$(awk '/^[a-z-]+:$/ { g = $1 } /^  [a-z]/ { print g, $1 }' <<<"$help")" \
        "${operation/ /: }"
done

# Wrong usage: nothing on standard output, 64, and on standard error what would have been right.
while IFS='|' read -r name args message shown hidden; do
    read -ra argv <<<"$args"
    run "${argv[@]}"
    check "$name: status" test "$status" = 64 -a -z "$out"
    check "$name: says why" has "$err" "$message"
    check "$name: lists" has "$err" "$shown"
    [[ -z "$hidden" ]] || check "$name: only its group" lacks "$err" "$hidden"
done <<'CASES'
no arguments||usage: marrowlink-model GROUP OPERATION|metadata:|
group without operation|node|node needs one of its operations|  server-v7 |metadata:
unknown group|nodes decode|unknown group: nodes|saved-login:|
unknown operation|node encode|unknown operation: node encode|  validate-core |notice:
unknown option|--verbose|unknown option: --verbose|node:|
help with more|--help node|unknown option: --help|node:|
group help with more|node --help decode|node needs one of its operations|  decode |metadata:
version with more|--version x|unknown option: --version|node:|
stray option|node decode --pretty|takes no options: --pretty|usage: marrowlink-model node decode < INPUT|server-v7
missing value|metadata legal-url|--path is required|usage: marrowlink-model metadata legal-url --path PATH|
CASES

run node --help
check "group help on standard output" test "$status" = 0 -a -z "$err"
check "group help lists its operations" has "$out" "  validate-core "
check "group help only its group" lacks "$out" "metadata:"

finish
