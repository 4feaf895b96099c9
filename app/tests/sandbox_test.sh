# Sourced by the end-to-end scripts that run the real daemon as root in a sandbox of their own
# (scripts/lib/helper_sandbox.sh). Such a script is run as SCRIPT BUILD_DIR [ARGS...] and first
# calls `sandbox_test SCRIPT "$@"`: outside the sandbox that skips (status 77) without root or
# namespaces, and otherwise runs SCRIPT --inside BUILD_DIR ARGS... in a new sandbox and exits with
# its status; inside, it returns and the script goes on with BUILD_DIR as $2.
tests_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$tests_dir/../../scripts/lib/helper_sandbox.sh"

sandbox_test() {
    local script=$1
    shift
    [ "${1:-}" = --inside ] && return 0
    [ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
    unshare --mount --net --pid --fork true 2>/dev/null || { echo "no namespaces here: skipped"; exit 77; }
    local build
    build=$(cd "$1" && pwd) || exit 1
    shift
    sandbox_run --bind "$tests_dir/../.." --bind "$build" -- "$script" --inside "$build" "$@"
    exit $?
}

failures=0
expect() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Milliseconds since some fixed point.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
