#!/bin/bash
# What an administrator reads of the real daemon, in a sandbox of its own
# (scripts/lib/helper_sandbox.sh), and how much a local user can make it write:
#   startup      a start that fails says why, on standard error, with its exit status
#   requirement  each problem of the requirement file is told as itself, and when it is fixed
#   causes       a damaged store and a read-only /etc/marrowlink are named with the errno
#   flood        hard links with long control-byte names of an unsigned program: bounded
# Prints the lines it checked. Usage: journal.sh BUILD_DIR SCENARIO. Exits 77 (skipped) when not
# root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/sandbox_test.sh"
sandbox_test "$here/journal.sh" "$@"
BUILD=$2
SCENARIO=$3
# How long the flood goes on; its bounds hold for any length below a minute.
FLOOD_SECONDS=${FLOOD_SECONDS:-15}

sandbox_setup
write_store
LOG="$WORK/helper.log"
: >"$LOG"

# The daemon, its standard error (where it writes its events outside systemd) into $LOG.
start_logged_helper() { start_helper 2>>"$LOG"; }
logged() { grep -q -- "$1" "$LOG"; }
count() { grep -c -- "$1" "$LOG"; }
show() { grep -- "$1" "$LOG" | sed 's/^/  log: /'; }
ping_as() { as_user "$1" "$2" ping >/dev/null 2>&1; }
ping_refused() { ! ping_as "$@"; }

case $SCENARIO in
startup)
    install -m 0755 "$HELPER" "$WORK/daemon"  # where another user may run it
    as_user "$OTHER_UID" "$WORK/daemon" >"$WORK/user.out" 2>"$WORK/user.err"
    status=$?
    sed 's/^/  as a user: /' "$WORK/user.err"
    expect "not root: exit 77" test "$status" = 77
    expect "not root: the reason on standard error" grep -q 'could not start: it must run as root: running as uid 1501' "$WORK/user.err"
    expect "not root: the exit status among its fields" grep -q 'EXIT_STATUS=77' "$WORK/user.err"

    start_logged_helper
    "$HELPER" >"$WORK/second.out" 2>"$WORK/second.err"
    status=$?
    sed 's/^/  second start: /' "$WORK/second.err"
    expect "socket served already: exit 69" test "$status" = 69
    expect "socket served already: the reason" grep -q "could not start: another helper already serves $SOCKET" "$WORK/second.err"
    expect "socket served already: the errno" grep -q 'ERRNO=98' "$WORK/second.err"
    expect "the running helper still serves" test "$(as_user "$CLIENT_UID" "$WORK/client" ping 2>&1)" = ""
    expect "the second start is not logged as a refused client" test "$(count 'refused')" = 0

    "$HELPER" --frobnicate >"$WORK/usage.out" 2>"$WORK/usage.err"
    status=$?
    expect "bad argument: exit 64" test "$status" = 64
    expect "bad argument: the reason, then the usage" test "$(head -n 1 "$WORK/usage.err")" = "marrowlink-network-helper: unknown argument '--frobnicate'"
    ;;
requirement)
    rm -f "$REQUIREMENT"
    start_logged_helper
    expect "missing at start: told" wait_for "the missing requirement's event" logged 'cannot be used (missing)'
    expect "missing: its errno" logged 'REASON=missing.*ERRNO=2'
    expect "a client is refused" ping_refused "$CLIENT_UID" "$WORK/client"
    "$HELPER" --client-requirement "$WORK/client" >"$WORK/requirement"
    # put FILE MODE OWNER: the requirement replaced in one step, as the daemon, which reads it
    # as it changes, should see it (an edit in several steps shows each of them).
    put() { install -o "$3" -m "$2" "$1" "$REQUIREMENT.new" && mv -f "$REQUIREMENT.new" "$REQUIREMENT"; }
    put "$WORK/requirement" 0666 0
    expect "world-writable: refused" ping_refused "$CLIENT_UID" "$WORK/client"
    expect "world-writable: told as itself" logged 'cannot be used (unsafe-mode).*mode 0666'
    put "$WORK/requirement" 0644 "$CLIENT_UID"
    expect "a user's: refused" ping_refused "$CLIENT_UID" "$WORK/client"
    expect "a user's: told as itself" logged "cannot be used (unsafe-owner).*owned by uid $CLIENT_UID"
    echo 'identifier' >"$WORK/unparseable"
    put "$WORK/unparseable" 0644 0
    expect "unparseable: refused" ping_refused "$CLIENT_UID" "$WORK/client"
    expect "unparseable: refused again" ping_refused "$CLIENT_UID" "$WORK/client"
    expect "unparseable: told as itself" logged 'cannot be used (unparseable)'
    put "$WORK/requirement" 0644 0
    expect "fixed: served" ping_as "$CLIENT_UID" "$WORK/client"
    expect "fixed: told" logged 'is in place'
    # Five refusals of one user within a minute: the first under each state of the file is
    # logged (the second under the same is not), and every change of the file is.
    expect "the client's refusals within their limit" test "$(count 'refused a client')" = 4
    expect "each problem told once" test "$(count 'cannot be used')" = 4
    show 'requirement'
    ;;
causes)
    cp "$STORE" "$WORK/store.good"
    printf '<plist><dict><key>Services</key>' >"$STORE"
    start_core 8303
    start_logged_helper
    start_owner owner
    expect "damaged store: enable refused" test "$(send owner enable:8303)" = "无法打开系统网络设置"
    expect "damaged store: the file and what is wrong" logged "could not point the system proxy.*$STORE"
    expect "damaged store: in a field of its own" logged "DETAIL=\"$STORE"
    show 'could not point'
    stop_owner owner
    expect "nothing was changed, and the log says so" wait_for "the failed enable's end" logged 'had not been changed (enable-failed)'

    cp "$WORK/store.good" "$STORE"
    start_owner second
    expect "enable" test "$(send second enable:8303)" = ok
    # The store's directory read-only, as a full or read-only file system would make it.
    mount --bind "$STORE_DIR" "$STORE_DIR" && mount -o remount,bind,ro "$STORE_DIR"
    stop_owner second
    expect "read-only: the restore fails with the errno" wait_for "the failed restore" logged 'could not restore the system proxy (owner-exited).*Read-only file system.*ERRNO=30'
    show 'could not restore'
    umount "$STORE_DIR"
    expect "writable again: restored" wait_for "the restore" logged 'restored the system proxy (owner-exited)'
    expect "settings restored" settings_restored
    ;;
flood)
    start_logged_helper
    # An unsigned program that asks as fast as a process can start: connects, sends a ping,
    # waits for the helper to close the connection.
    cat >"$WORK/asker.c" <<'C'
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
int main(void) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strcpy(address.sun_path, "/run/com.marrowlink.mac.network-helper.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    static const char ping[] = "{\"interface\":\"MarrowlinkProxyHelperProtocol\","
                               "\"selector\":\"request:withReply:\",\"command\":\"ping\"}\n";
    (void)write(fd, ping, sizeof ping - 1);
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {}
    return 0;
}
C
    need "build the unsigned program" cc -O2 -o "$WORK/asker" "$WORK/asker.c"
    # Under 300 names, each path about 3.7 KB of control bytes.
    python3 - "$WORK/asker" "$WORK/flood" <<'PY' || sandbox_abort "cannot make the links"
import os, sys
program, top = sys.argv[1], sys.argv[2]
name = bytes(b for b in range(1, 32)) * 6 + b"\x7f"  # 187 bytes, no '/' and no NUL
path = top.encode()
for depth in range(18):
    path += b"/" + name + b"%02d" % depth
os.makedirs(path, mode=0o755)
os.chmod(top, 0o755)
d = top.encode()
for depth in range(18):
    d += b"/" + name + b"%02d" % depth
    os.chmod(d, 0o755)
with open(os.path.join(top.encode(), b"links"), "wb") as out:
    for i in range(300):
        link = path + b"/" + name + b"%03d" % i
        os.link(program, link)
        out.write(link + b"\0")
PY
    before=$(wc -c <"$LOG")
    start=$(now_ms)
    connections=0
    end=$((start + FLOOD_SECONDS * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        batch=()
        while IFS= read -r -d '' link; do
            as_user "$CLIENT_UID" "$link" >/dev/null 2>&1 &
            batch+=("$!")
            connections=$((connections + 1))
            if ((${#batch[@]} == 8)); then
                wait "${batch[@]}"
                batch=()
            fi
        done <"$WORK/flood/links"
        [ ${#batch[@]} -eq 0 ] || wait "${batch[@]}"
    done
    took=$(($(now_ms) - start))
    lines=$(count 'refused')
    bytes=$(($(wc -c <"$LOG") - before))
    longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$LOG")
    echo "flood: $connections connections of 300 names in $took ms: $lines refusal line(s), $bytes bytes of log, longest line $longest bytes"
    expect "one refusal logged for the user" test "$lines" = 1
    # The path (and the reason naming it) cut to 256 bytes, each control byte shown as \xNN.
    expect "at most 8 KB of log" test "$bytes" -le 8192
    expect "no line past 6 KB" test "$longest" -le 6144
    expect "the path is cut and says so" logged 'bytes cut]'
    ;;
*)
    echo "unknown scenario $SCENARIO"
    exit 2
    ;;
esac
exit $((failures > 0))
