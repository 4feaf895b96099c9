#!/bin/bash
# The owner's proxy core dies and another local user binds 127.0.0.1:8303 at once, while the
# owner's desktop cannot be put back quickly (kioslaverc has become a FIFO, so the agent reading it
# hangs until its time limit): the store must stop pointing at the port after the monitor's tick
# and the store's own restore, without waiting for the desktop. Prints the measured window.
# The real daemon in a sandbox of its own (scripts/lib/helper_sandbox.sh).
# Usage: squatter.sh BUILD_DIR. Exits 77 (skipped) when not root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/sandbox_test.sh"
sandbox_test "$here/squatter.sh" "$@"
BUILD=$2
points_at_loopback() { grep -q '<string>127.0.0.1</string>' "$STORE"; }

# The agent's time limit for one exchange is 10 s; a store that waited for the desktop would be
# back after that at the earliest. Far above the tick (1 s) and a store restore (milliseconds),
# with room for a machine whose cores are busy.
BOUND_MS=8000

sandbox_setup
write_store
# shellcheck source=../../scripts/lib/desktop_session.sh
source "$here/../../scripts/lib/desktop_session.sh"
desktop_user_setup
desktop_user_values
start_user_bus
start_core 8303
start_helper
start_owner owner
expect "enable" test "$(send owner enable:8303)" = ok
expect "the store points at the core" points_at 8303
expect "the desktop journal is written" test -f "$DESKTOP_JOURNAL"

# The owner's desktop now holds up anyone reading it.
rm -f "$DESKTOP_HOME/.config/kioslaverc"
as_user "$CLIENT_UID" mkfifo "$DESKTOP_HOME/.config/kioslaverc"

# The core dies; another user's listener takes the port at once.
kill -9 "$CORE_PID"
start=$(now_ms)
as_user "$OTHER_UID" /usr/bin/python3 -c '
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
# As soon as the port is free: the dying core may hold it for a moment.
for _ in range(10000):
    try:
        s.bind(("127.0.0.1", 8303))
        break
    except OSError:
        time.sleep(0.0005)
s.listen(128)
while True:
    c, _ = s.accept()
    c.close()
' 2>"$WORK/squatter.err" &
PIDS+=("$!")

window=
for ((i = 0; i < 3000; i++)); do
    if ! points_at_loopback; then
        window=$(($(now_ms) - start))
        break
    fi
    sleep 0.01
done
echo "window after the core died: ${window:-more than 30000} ms (bound $BOUND_MS ms)"
expect "the store no longer points at the port within the bound" test -n "$window" -a "${window:-0}" -le "$BOUND_MS"
expect "the store is restored" settings_restored

# The desktop restore is still hanging or owed; the daemon serves meanwhile.
t0=$(now_ms)
expect "a ping is answered while the desktop restore is owed" test "$(as_user "$CLIENT_UID" "$WORK/client" ping 2>&1; echo $?)" = 0
echo "ping while the desktop restore hangs: $(($(now_ms) - t0)) ms"
expect "the desktop journal stays owed" test -f "$DESKTOP_JOURNAL"
stop_owner owner

# Another user sits down at the console and enables (the squatter's listener is theirs) while the
# first user's desktop restore is still owed: never refused for it. Their client stays connected
# until the store is checked: one that ended would be restored for at the next tick.
need "seat the other user" eval 'printf "ACTIVE=c2\nACTIVE_UID=%s\n" "$OTHER_UID" >/run/systemd/seats/seat0'
expect "the squatter listens" port_open 8303
start_owner next "$WORK/client" "$OTHER_UID"
t0=$(now_ms)
answer=$(send next enable:8303)
echo "next user's enable while the first user's desktop restore is owed: $(($(now_ms) - t0)) ms"
expect "the next user may enable ($answer)" test "$answer" = ok
expect "the store points at the port for them" points_at 8303
expect "their restore" test "$(send next restore)" = ok
stop_owner next
exit $((failures > 0))
