#!/bin/bash
# The daemon's resident memory, for the memory benchmark: started idle, after a client's first
# ping, and after that client enabled and restored. The real daemon, as root, in a sandbox of its
# own (scripts/lib/helper_sandbox.sh). Usage: daemon_memory.sh BUILD_DIR OUT_FILE; writes
# OUT_FILE, one line per stage: "<stage> <VmRSS kB> <RssAnon kB>".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/lib/helper_sandbox.sh"

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 77; }
    BUILD=$(cd "$1" && pwd) || exit 1
    # The sandbox sees the machine read-only: its figures come out on standard output.
    sandbox_run --bind "$here/.." --bind "$BUILD" -- "$here/daemon_memory.sh" --inside "$BUILD" >"$2"
    exit $?
fi
BUILD=$2
exec 3>&1 1>&2
sandbox_setup
write_store
start_core
start_helper

stage() {
    local rss anon
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$HELPER_PID/status")
    anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$HELPER_PID/status")
    echo "$1 $rss $anon" >&3
}

stage idle
as_user "$CLIENT_UID" "$WORK/client" ping </dev/null >/dev/null || sandbox_abort "ping refused"
stage first-client
start_owner
[ "$(send owner enable:8303)" = ok ] || sandbox_abort "enable refused"
[ "$(send owner restore)" = ok ] || sandbox_abort "restore refused"
stop_owner
# The owner's end reaches the daemon's monitor within a tick; let it settle.
sleep 1.5
stage after-enable-restore
