#!/bin/bash
# The desktop agent's command line: --help and --version for anyone; wrong usage says why and
# exits 64; any other run as root says why it refuses and exits 77, before it reads anything.
set -uo pipefail
agent=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# matches FILE PATTERN: the whole file matches the grep -E pattern; an empty pattern, an empty file
matches() {
    if [ -z "$2" ]; then [ ! -s "$1" ]; else grep -Eqz -- "$2" "$1"; fi
}

# expect STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...
expect() {
    local status=$1 out=$2 err=$3 got_status
    shift 3
    "$agent" "$@" >"$work/out" 2>"$work/err" </dev/null 3</dev/null
    got_status=$?
    if [ "$got_status" != "$status" ] || ! matches "$work/out" "$out" || ! matches "$work/err" "$err"; then
        echo "FAILED: $* -> status $got_status, out '$(cat "$work/out")', err '$(cat "$work/err")'"
        failures=$((failures + 1))
    fi
}

for flag in --help -h; do
    expect 0 '^usage: marrowlink-desktop-agent \[--kde-session\].*Exit status: .*77 run as root' '' "$flag"
done
expect 0 "^marrowlink-desktop-agent $version"$'\n''$' '' --version
for args in "--kde" "--kde-session extra" "--help extra" "read" "--version --help"; do
    # shellcheck disable=SC2086 # split on purpose: each word is one argument
    expect 64 '' '^marrowlink-desktop-agent: unknown argument: .*usage: marrowlink-desktop-agent' $args
done

if [ "$(id -u)" = 0 ]; then
    for args in "" "--kde-session"; do
        # shellcheck disable=SC2086
        expect 77 '' '^marrowlink-desktop-agent: refusing to run as root: ' $args
    done
else
    echo "not root: the refusal as root is not tried"
fi

exit $((failures > 0))
