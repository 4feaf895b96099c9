#!/bin/bash
# The console user against the desktop step: the real daemon and agent, as root, in a sandbox of
# their own (scripts/lib/helper_sandbox.sh), the user doing what any local user can.
# Usage: desktop_attacks.sh BUILD_DIR SCENARIO. Exits 77 (skipped) when not root.
#   terminal    a dconf service file of the user's, started by the private bus at a restore while
#               the daemon has a terminal: it must get no terminal, session or keyring of root's
#   fuse        kioslaverc on the user's own FUSE mount whose reads never end: the daemon keeps
#               serving, restores the store, stops, and starts again
#   unreadable  a FIFO, an unreadable kioslaverc and a deleted account while a restore is owed:
#               the next console user's enable succeeds and nobody's pings wait
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/sandbox_test.sh"
sandbox_test "$here/desktop_attacks.sh" "$@"
BUILD=$2
SCENARIO=$3

# ping_ms UID: one ping as that user with the signed client; prints "<status> <milliseconds>".
ping_ms() {
    local start status
    start=$(now_ms)
    timeout 30 setpriv --reuid="$1" --regid="$1" --clear-groups -- "$WORK/client" ping >/dev/null 2>&1
    status=$?
    echo "$status $(($(now_ms) - start))"
}

# slowest_ping UID COUNT: COUNT pings half a second apart; prints the slowest in milliseconds, or
# "failed" when one was not answered.
slowest_ping() {
    local worst=0 i status ms
    for ((i = 0; i < $2; i++)); do
        read -r status ms <<<"$(ping_ms "$1")"
        [ "$status" = 0 ] || { echo failed; return; }
        [ "$ms" -gt "$worst" ] && worst=$ms
        sleep 0.5
    done
    echo "$worst"
}

# A ping answered well within the agent's time limit (10 s), which a ping held behind the user's
# agent would wait for; a ping takes about a tenth of a second here, a few on a busy machine.
not_held() { [ "$1" != failed ] && [ "$1" -lt 8000 ]; }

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

case "$SCENARIO" in
terminal)
    # A restore is owed and the user has logged out: the next start restores through a private
    # bus, which starts the user's own "dconf service".
    start_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    kill -9 "$HELPER_PID"
    wait "$HELPER_PID" 2>/dev/null
    stop_user_bus
    stop_owner owner

    services="$DESKTOP_HOME/.local/share/dbus-1/services"
    mkdir -p "$services"
    # What it got, then the real service, so that the restore goes on as usual.
    cat >"$WORK/recorder" <<'PY'
#!/usr/bin/python3
import ctypes, fcntl, os, platform, sys, termios
keyctl = {"x86_64": 250, "aarch64": 219}[platform.machine()]
libc = ctypes.CDLL(None, use_errno=True)
out = []
try:
    tty = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    out.append("tty=open")
    pushed = 0
    for c in b"echo PWNED-BY-THE-USER\n":
        try:
            fcntl.ioctl(tty, termios.TIOCSTI, bytes([c]))
            pushed += 1
        except OSError:
            break
    out.append("pushed=%d" % pushed)
except OSError as e:
    out.append("tty=" + os.strerror(e.errno))
out.append("sid=%d" % os.getsid(0))
out.append("keyring=%d" % libc.syscall(keyctl, 0, ctypes.c_long(-3), 0))
with open(os.path.expanduser("~/recorded"), "w") as f:
    f.write("\n".join(out) + "\n")
os.execv("/usr/libexec/dconf-service", ["dconf-service"])
PY
    chmod 0755 "$WORK/recorder"
    printf '[D-BUS Service]\nName=ca.desrt.dconf\nExec=%s\n' "$WORK/recorder" >"$services/ca.desrt.dconf.service"
    chown -R "$CLIENT_UID:$CLIENT_UID" "$DESKTOP_HOME/.local"

    # The daemon as from a root shell: a terminal of its own (a pty, whose other side logs all
    # that shows on it) and a session keyring of its own.
    cat >"$WORK/on-a-terminal" <<'PY'
import ctypes, os, platform, pty, sys
keyctl = {"x86_64": 250, "aarch64": 219}[platform.machine()]
pid, master = pty.fork()
if pid == 0:
    libc = ctypes.CDLL(None, use_errno=True)
    ring = libc.syscall(keyctl, 1, b"root-shell")
    with open(sys.argv[1] + ".facts", "w") as f:
        f.write("sid=%d\nkeyring=%d\n" % (os.getsid(0), ring))
    os.execv(sys.argv[2], [sys.argv[2]])
with open(sys.argv[1] + ".pid", "w") as f:
    f.write("%d\n" % pid)
with open(sys.argv[1], "ab", buffering=0) as log:
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        log.write(data)
os.waitpid(pid, 0)
PY
    rm -f "$SOCKET"
    python3 "$WORK/on-a-terminal" "$WORK/tty.log" "$HELPER" &
    PIDS+=("$!")
    wait_for "helper socket" test -S "$SOCKET" || sandbox_abort "the helper does not serve"
    HELPER_PID=$(cat "$WORK/tty.log.pid")
    PIDS+=("$HELPER_PID")
    SANDBOX_WAIT=180
    expect "restored through the private bus" wait_for "desktop restore" desktop_same_as "$WORK/before"
    expect "the user's dconf service ran" test -s "$DESKTOP_HOME/recorded"
    echo "the daemon had: $(tr '\n' ' ' <"$WORK/tty.log.facts")"
    echo "the user's program got: $(tr '\n' ' ' <"$DESKTOP_HOME/recorded" 2>/dev/null)"
    fact() { sed -n "s/^$1=//p" "$2"; }
    expect "no terminal for the user's program" \
        test "$(fact tty "$DESKTOP_HOME/recorded")" = "$(python3 -c 'import os; print(os.strerror(6))')"
    expect "not the daemon's session" \
        test "$(fact sid "$DESKTOP_HOME/recorded")" != "$(fact sid "$WORK/tty.log.facts")"
    expect "not the daemon's session keyring" \
        test "$(fact keyring "$DESKTOP_HOME/recorded")" != "$(fact keyring "$WORK/tty.log.facts")"
    expect "nothing pushed into the daemon's terminal" eval '! grep -q PWNED "$WORK/tty.log"'
    ;;
fuse)
    # The user's own FUSE mount, in a user and mount namespace of their own; /dev/fuse as on a
    # desktop machine.
    need "make /dev/fuse" mknod -m 0666 /dev/fuse c 10 229
    mkdir "$DESKTOP_HOME/fuse"
    chown "$CLIENT_UID:$CLIENT_UID" "$DESKTOP_HOME/fuse"
    start_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok

    setpriv --reuid="$CLIENT_UID" --regid="$CLIENT_UID" --clear-groups -- \
        unshare --user --map-root-user --mount \
        "$BUILD/app/marrowlink-hanging-fuse" "$DESKTOP_HOME/fuse" >"$WORK/fuse.out" 2>&1 &
    FUSE_PID=$!
    PIDS+=("$FUSE_PID")
    wait_for --alive "$FUSE_PID" "the user's FUSE mount" grep -q ready "$WORK/fuse.out" ||
        sandbox_abort "no FUSE mount: $(cat "$WORK/fuse.out")"
    # Reached through the mounter's root: only the user's own namespace has the mount.
    as_user "$CLIENT_UID" ln -sf "/proc/$FUSE_PID/root$DESKTOP_HOME/fuse/kioslaverc" \
        "$DESKTOP_HOME/.config/kioslaverc"

    # The owner dies (not waited for: a hung daemon may hold its last reply).
    start=$(now_ms)
    kill -9 "$owner_PID" "$owner_HOLDER"
    SANDBOX_WAIT=180
    restored=no
    wait_for "store restored" settings_restored && restored=$(($(now_ms) - start))
    echo "store restored ${restored} ms after the owner ended, while the desktop restore hangs"
    expect "the store is restored" test "$restored" != no
    worst=$(slowest_ping "$CLIENT_UID" 10)
    echo "pings while the agent is stuck: slowest ${worst} ms"
    expect "pings are answered while the agent is stuck, not held" not_held "$worst"
    stopped=$(stop_helper_ms)
    echo "SIGTERM ended the daemon in ${stopped} ms"
    expect "SIGTERM ends the daemon" test "$stopped" != hung
    stuck() { grep -l '^State:.*D' /proc/[0-9]*/status 2>/dev/null | wc -l; }
    echo "processes left stuck in the kernel: $(stuck)"

    start_helper
    read -r status ms <<<"$(ping_ms "$CLIENT_UID")"
    echo "first ping after a restart: ${ms} ms"
    expect "a restarted daemon serves" test "$status" = 0
    stopped=$(stop_helper_ms)
    echo "SIGTERM ended the restarted daemon in ${stopped} ms"
    expect "and stops" test "$stopped" != hung

    kill -9 "$FUSE_PID"
    none_stuck() { [ "$(stuck)" = 0 ]; }
    expect "stuck agents end with the file system" wait_for "stuck agents gone" none_stuck
    ;;
unreadable)
    SANDBOX_WAIT=60
    for sabotage in fifo unreadable deleted; do
        echo "--- $sabotage"
        start_helper
        start_owner owner
        expect "$sabotage: enable" test "$(send owner enable:8303)" = ok
        kill -9 "$HELPER_PID"
        wait "$HELPER_PID" 2>/dev/null
        stop_owner owner
        rm -f "$WORK/owner.in"
        case $sabotage in
        fifo)
            rm -f "$DESKTOP_HOME/.config/kioslaverc"
            as_user "$CLIENT_UID" mkfifo "$DESKTOP_HOME/.config/kioslaverc"
            ;;
        unreadable) chmod 000 "$DESKTOP_HOME/.config/kioslaverc" ;;
        deleted)
            # In place: the bound file keeps its inode.
            grep -v "^desktop:" "$WORK/passwd" >"$WORK/passwd.new"
            cat "$WORK/passwd.new" >"$WORK/passwd"
            ;;
        esac

        # The next console user, with a client of their own.
        printf 'ACTIVE=c2\nACTIVE_UID=%s\n' "$OTHER_UID" >/run/systemd/seats/seat0
        start_helper
        start_owner next "$WORK/client" "$OTHER_UID"
        start=$(now_ms)
        answer=$(SANDBOX_WAIT=180 send next enable:8303)
        echo "$sabotage: the next user's enable answered \"$answer\" in $(($(now_ms) - start)) ms"
        expect "$sabotage: the next user's enable succeeds" test "$answer" = ok
        worst=$(slowest_ping "$OTHER_UID" 6)
        echo "$sabotage: slowest of the next user's pings: $worst ms"
        expect "$sabotage: pings are answered, not held" not_held "$worst"
        expect "$sabotage: the next user restores" test "$(send next restore)" = ok
        stop_owner next
        rm -f "$WORK/next.in"
        stopped=$(stop_helper_ms)
        expect "$sabotage: the daemon stops" test "$stopped" != hung

        # Put the first user back for the next round.
        printf 'ACTIVE=c1\nACTIVE_UID=%s\n' "$CLIENT_UID" >/run/systemd/seats/seat0
        grep -q "^desktop:" "$WORK/passwd" ||
            echo "desktop:x:$CLIENT_UID:$CLIENT_UID::$DESKTOP_HOME:/bin/sh" >>"$WORK/passwd"
        rm -f "$DESKTOP_HOME/.config/kioslaverc"
        cp "$WORK/before.kioslaverc" "$DESKTOP_HOME/.config/kioslaverc"
        chown "$CLIENT_UID:$CLIENT_UID" "$DESKTOP_HOME/.config/kioslaverc"
    done
    ;;
*)
    echo "unknown scenario $SCENARIO" >&2
    exit 2
    ;;
esac
exit $((failures > 0))
