#!/bin/bash
# End-to-end: the real daemon in the sandbox (scripts/lib/helper_sandbox.sh) reaching the console user's
# desktop: that user has a HOME of their own, a KDE kioslaverc and a session bus started as them,
# all inside the sandbox (a private /etc/passwd names the user there only).
# Usage: desktop_e2e.sh BUILD_DIR. Exits 77 (skipped) when not root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/helper_sandbox.sh"

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
    unshare --mount --net --pid --fork true 2>/dev/null || { echo "no namespaces here: skipped"; exit 77; }
    BUILD=$(cd "$1" && pwd) || exit 1
    sandbox_run --bind "$here/../.." --bind "$BUILD" -- "$here/desktop_e2e.sh" --inside "$BUILD"
    exit $?
fi
BUILD=$2
failures=0
expect() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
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

start_helper
start_owner owner
expect "enable" test "$(send owner enable:8303)" = ok
expect "GNOME http host" test "$(as_desktop_user gsettings get org.gnome.system.proxy.http host)" = "'127.0.0.1'"
expect "GNOME mode" test "$(as_desktop_user gsettings get org.gnome.system.proxy mode)" = "'manual'"
expect "KDE httpProxy" test "$(as_desktop_user kreadconfig5 --file "$DESKTOP_HOME/.config/kioslaverc" --group 'Proxy Settings' --key httpProxy)" = "http://127.0.0.1 8303"
expect "desktop journal written, 0600" test "$(stat -c %a "$DESKTOP_JOURNAL" 2>/dev/null)" = 600
expect "desktop state published" grep -q applied /run/marrowlink/proxies.plist
stop_owner owner
expect "owner gone: desktop restored byte for byte" wait_for "desktop restore" desktop_same_as "$WORK/before"
expect "desktop journal removed" wait_for "desktop journal removed" test ! -e "$DESKTOP_JOURNAL"

start_owner owner2
expect "enable again" test "$(send owner2 enable:8303)" = ok
expect "restore request" test "$(send owner2 restore)" = ok
expect "restore request: desktop byte for byte" desktop_same_as "$WORK/before"

expect "enable a third time" test "$(send owner2 enable:8303)" = ok
kill -9 "$HELPER_PID"
wait "$HELPER_PID" 2>/dev/null
expect "killed daemon leaves the desktop journal" test -f "$DESKTOP_JOURNAL"
stop_user_bus  # and the user logs out meanwhile
start_helper
expect "restart restores the desktop through a private bus" wait_for "desktop restore" desktop_same_as "$WORK/before"
expect "the private bus and its dconf service are gone" wait_for "private bus gone" no_user_bus
stop_owner owner2
exit $((failures > 0))
