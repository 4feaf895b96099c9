#!/bin/bash
# The sandbox itself (scripts/lib/sandbox.sh): sandboxes side by side, here two end-to-end
# scenarios and the demo, leave each other and the machine alone; a sandbox that breaks ends its
# test at once with a clear message rather than at its timeout.
# Usage: sandbox.sh BUILD_DIR. Exits 77 (skipped) when not root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$here/../.." && pwd)
source "$SRC/scripts/lib/helper_sandbox.sh"

[ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
unshare --mount --net --pid --fork true 2>/dev/null || { echo "no namespaces here: skipped"; exit 77; }
BUILD=$(cd "$1" && pwd) || exit 1
logs=$(mktemp -d -p "$BUILD" sandbox-test.XXXXXX) || exit 1
trap 'rm -rf "$logs"' EXIT
failures=0
expect() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
        return 1
    fi
}

# What the machine has at the places a sandbox uses, and the mounts there. Only what is there,
# not its contents or times: a helper installed on the machine may be at work meanwhile.
host_state() {
    local p
    for p in /Library /etc/marrowlink /var/lib/marrowlink /run/marrowlink /run/marrowlink-sandbox \
        /run/com.marrowlink.mac.network-helper.sock /run/systemd/seats/seat0 /run/root /run/upper; do
        if [ -e "$p" ] || [ -L "$p" ]; then stat -c '%n %F' "$p"; else echo "$p absent"; fi
    done
    awk '$5 ~ "^/(run|tmp|etc|var|Library|dev/shm)(/|$)" { print "mount " $5 }' /proc/self/mountinfo
}

# run_in_sandbox SCRIPT: runs SCRIPT in a sandbox with the helper's functions and BUILD set and
# waits that would otherwise last ten minutes; prints its output, then "status N".
run_in_sandbox() {
    sandbox_run --bind "$SRC" --bind "$BUILD" -- bash -c '
        source "$0/scripts/lib/helper_sandbox.sh"
        BUILD=$1
        SANDBOX_WAIT=600
        eval "$2"' "$SRC" "$BUILD" "$1" 2>&1
    echo "status $?"
}

# --- side by side -------------------------------------------------------------------------------
before=$(host_state)
"$here/e2e.sh" "$BUILD" lifecycle >"$logs/lifecycle" 2>&1 &
lifecycle=$!
"$here/e2e.sh" "$BUILD" contention >"$logs/contention" 2>&1 &
contention=$!
"$SRC/scripts/demo" "$BUILD" >"$logs/demo" 2>&1 &
demo=$!
for run in lifecycle contention demo; do
    wait "${!run}"
    status=$?
    expect "$run passes beside the others (status $status)" test "$status" -eq 0 ||
        sed 's/^/    /' "$logs/$run"
done
after=$(host_state)
expect "the machine is as it was" test "$before" = "$after" ||
    diff <(echo "$before") <(echo "$after")
echo "$after" | sed 's/^/    /'

# --- broken sandboxes end at once ----------------------------------------------------------------
out=$(sandbox_run --bind /nonexistent -- true 2>&1)
expect "a bind that cannot be made: status 125" test $? -eq 125
expect "and says so" test "$out" = "sandbox: cannot bind /nonexistent: not a directory"

out=$(sandbox_run -- /nonexistent/command 2>&1)
expect "a command not inside the sandbox: status 125" test $? -eq 125
expect "  and says so" test "$out" = "sandbox: cannot run /nonexistent/command: not inside the sandbox (bind its directory)"

# The helper cannot have its socket: it ends at once, and so does the wait for it.
out=$(run_in_sandbox 'sandbox_setup; mkdir "$SOCKET"; start_helper; echo "still waiting"')
expect "a helper that ends before serving ends the test: status 125" grep -qx "status 125" <<<"$out"
expect "  with the reason" grep -q "^sandbox broken: process [0-9]* ended, while waiting for: helper socket" <<<"$out" ||
    echo "$out"
expect "  and nothing after it" test "$(grep -c "still waiting" <<<"$out")" -eq 0

# The sandbox's own directories vanish under a running test.
out=$(run_in_sandbox 'sandbox_setup; write_store; start_core; start_helper
    rm -rf "$STORE_DIR"
    expect() { "$@"; }
    wait_for restore settings_restored; echo "still waiting"')
expect "a sandbox losing its store directory ends the test: status 125" grep -qx "status 125" <<<"$out"
expect "  with the reason" grep -qx "sandbox broken: /etc/marrowlink is gone, while waiting for: restore" <<<"$out" ||
    echo "$out"
expect "  and nothing after it" test "$(grep -c "still waiting" <<<"$out")" -eq 0

# A client gone before its answer, waited for from a subshell.
out=$(run_in_sandbox 'sandbox_setup; write_store; start_core; start_helper; start_owner owner
    kill -9 "$owner_PID"; wait "$owner_PID"
    answer=$(send owner ping); echo "still waiting"')
expect "a client that ends before answering ends the test: status 125" grep -qx "status 125" <<<"$out"
expect "  with the reason" grep -qx "sandbox broken: client owner ended, before: ping" <<<"$out" ||
    echo "$out"
expect "  and nothing after it" test "$(grep -c "still waiting" <<<"$out")" -eq 0

exit $((failures > 0))
