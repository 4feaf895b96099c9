#!/bin/bash
# What the console user's desktop may cost root, and what a restore's reply means: the real
# daemon and agent, as root, in a sandbox of their own (scripts/lib/helper_sandbox.sh), the user
# doing what any local user can.
# Usage: desktop_contain.sh BUILD_DIR SCENARIO. Exits 77 (skipped) when not root.
#   orphans       the user's dconf database on their own FUSE mount that never answers a write,
#                 restores through a private bus failing again and again: what each leaves behind
#                 is ended, and at most one session's processes live at a time
#   bus-toggle    a restore failing while the user makes /run/user/<uid>/bus appear and vanish as
#                 a plain file every second: restores are tried at the backoff's rate, no faster
#   restore-reply the owner's desktop read at once after each OK reply to its restore: back
source "$(cd "$(dirname "$0")" && pwd)/sandbox_test.sh"
sandbox_test "$(cd "$(dirname "$0")" && pwd)/desktop_contain.sh" "$@"
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$2
SCENARIO=$3
LOG="$WORK/helper.log"

# The daemon with its events in $LOG.
start_logged_helper() { start_helper 2>>"$LOG"; }

# Failed desktop restores the daemon has logged so far.
desktop_failures() { grep -c "could not restore the desktop proxy of uid $CLIENT_UID" "$LOG"; }
failed_at_least() { [ "$(desktop_failures)" -ge "$1" ]; }

# Live processes of the user in this sandbox's mount namespace (the user's own FUSE server runs
# in a namespace of its own and is not counted).
user_processes() {
    local p ns count=0
    ns=$(readlink /proc/self/ns/mnt)
    for p in /proc/[0-9]*; do
        [ "$(awk '/^Uid:/ {print $2}' "$p/status" 2>/dev/null)" = "$CLIENT_UID" ] || continue
        [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] || continue
        grep -q '^State:.*Z' "$p/status" 2>/dev/null && continue
        count=$((count + 1))
    done
    echo "$count"
}
stuck_processes() { grep -l '^State:.*D' /proc/[0-9]*/status 2>/dev/null | wc -l; }

# The daemon's stop: SIGTERM, then how long until it has ended (at most 60 s); prints the
# milliseconds, or "hung".
stop_helper_ms() {
    local start i
    start=$(now_ms)
    kill -TERM "$HELPER_PID"
    for ((i = 0; i < 600; i++)); do
        running "$HELPER_PID" || { wait "$HELPER_PID" 2>/dev/null; echo $(($(now_ms) - start)); return; }
        sleep 0.1
    done
    echo hung
}

sandbox_setup
write_store
start_core 8303
# shellcheck source=../../scripts/lib/desktop_session.sh
source "$here/../../scripts/lib/desktop_session.sh"
desktop_user_setup
desktop_user_values
start_user_bus
snapshot_desktop "$WORK/before"
: >"$LOG"

case "$SCENARIO" in
orphans)
    need "make /dev/fuse" mknod -m 0666 /dev/fuse c 10 229
    start_logged_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    stop_user_bus  # logged out: the restore goes through a private bus

    # dconf's database, as enable left it, on the user's own FUSE mount whose writes never end.
    cp "$DESKTOP_HOME/.config/dconf/user" "$WORK/dconf-user"
    chmod 0644 "$WORK/dconf-user"
    mkdir "$DESKTOP_HOME/fuse"
    chown "$CLIENT_UID:$CLIENT_UID" "$DESKTOP_HOME/fuse"
    setpriv --reuid="$CLIENT_UID" --regid="$CLIENT_UID" --clear-groups -- \
        unshare --user --map-root-user --mount \
        "$BUILD/app/marrowlink-hanging-fuse" "$DESKTOP_HOME/fuse" --hang-writes "$WORK/dconf-user" \
        >"$WORK/fuse.out" 2>&1 &
    FUSE_PID=$!
    PIDS+=("$FUSE_PID")
    wait_for --alive "$FUSE_PID" "the user's FUSE mount" grep -q ready "$WORK/fuse.out" ||
        sandbox_abort "no FUSE mount: $(cat "$WORK/fuse.out")"
    mv "$DESKTOP_HOME/.config/dconf" "$DESKTOP_HOME/.config/dconf.real"
    as_user "$CLIENT_UID" ln -s "/proc/$FUSE_PID/root$DESKTOP_HOME/fuse" "$DESKTOP_HOME/.config/dconf"

    # The owner dies: the store comes back, the desktop restore fails (the dconf service hangs in
    # its write, the agent is cut off after 10 s) and is retried after 1, 2, 4 s.
    start=$(now_ms)
    kill -9 "$owner_PID" "$owner_HOLDER"
    SANDBOX_WAIT=120
    expect "the store is restored" wait_for "store restored" settings_restored
    expect "four failed desktop restores" wait_for "four failed desktop restores" failed_at_least 4
    left=$(user_processes)
    echo "after $(desktop_failures) failed desktop restores in $((($(now_ms) - start) / 1000)) s:" \
        "$left process(es) of the user left, $(stuck_processes) stuck in the kernel"
    grep "could not restore the desktop proxy" "$LOG" | sed 's/^/   /'
    expect "at most one session's processes live" test "$left" -le 1
    expect "the next session is refused while one lives" \
        grep -q "earlier desktop session is still stuck" "$LOG"
    stopped=$(stop_helper_ms)
    echo "SIGTERM ended the daemon in ${stopped} ms"
    expect "SIGTERM ends the daemon" test "$stopped" != hung
    kill -9 "$FUSE_PID"
    none_stuck() { [ "$(stuck_processes)" = 0 ]; }
    expect "what was stuck ends with the file system" wait_for "stuck processes gone" none_stuck
    ;;
bus-toggle)
    start_logged_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    stop_user_bus
    chmod 000 "$DESKTOP_HOME/.config/kioslaverc"  # every desktop restore fails
    kill -9 "$owner_PID" "$owner_HOLDER"
    SANDBOX_WAIT=30
    expect "the first desktop restore fails" wait_for "a failed desktop restore" failed_at_least 1
    first=$(desktop_failures)
    # A minute of the bus path created and removed as a plain file of the user's, each second.
    end=$(($(now_ms) + 60000))
    while [ "$(now_ms)" -lt "$end" ]; do
        as_user "$CLIENT_UID" touch "$DESKTOP_RUNTIME/bus"
        sleep 1
        rm -f "$DESKTOP_RUNTIME/bus"
        sleep 1
    done
    tried=$(($(desktop_failures) - first))
    echo "restores tried in the minute the bus path came and went: $tried"
    # The backoff alone tries at 1, 3, 7, 15 and 31 s after the first failure (63 s is past).
    expect "restores are tried at the backoff's rate" test "$tried" -le 6
    ;;
restore-reply)
    start_logged_helper
    start_owner owner
    # Enough rounds that a reply given before the desktop is back shows (it did in 4 to 6 of 61).
    rounds=61 back=0
    for ((i = 1; i <= rounds; i++)); do
        [ "$(send owner enable:8303)" = ok ] || { echo "enable $i failed"; continue; }
        [ "$(send owner restore)" = ok ] || { echo "restore $i failed"; continue; }
        desktop_same_as "$WORK/before" && back=$((back + 1))
    done
    echo "desktop read at once after an OK restore reply: back in $back of $rounds"
    expect "every OK restore reply finds the desktop back" test "$back" = "$rounds"
    ;;
*)
    echo "unknown scenario $SCENARIO" >&2
    exit 2
    ;;
esac
exit $((failures > 0))
