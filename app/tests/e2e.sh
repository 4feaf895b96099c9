#!/bin/bash
# End-to-end: the real daemon, as root, in a sandbox of its own (scripts/lib/helper_sandbox.sh).
# Usage: e2e.sh BUILD_DIR SCENARIO. Exits 77 (skipped) when not root.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/sandbox_test.sh"
sandbox_test "$here/e2e.sh" "$@"
BUILD=$2
SCENARIO=$3
# run_as UID CLIENT COMMAND: prints "<exit status> <stderr>" of one request.
run_as() {
    local out status
    out=$(as_user "$1" "$2" "$3" 2>&1 >/dev/null)
    status=$?
    echo "$status $out"
}

sandbox_setup
write_store
start_core 8303

case "$SCENARIO" in
lifecycle)
    start_helper
    expect "ping from the signed console client" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    expect "services point at the core" points_at 8303
    expect "journal written" test -f "$JOURNAL"
    expect "journal is 0600" test "$(stat -c %a "$JOURNAL")" = 600
    expect "journal directory is 0700" test "$(stat -c %a "$(dirname "$JOURNAL")")" = 700
    stop_owner owner
    expect "owner gone: restored by the monitor" wait_for restore settings_restored
    expect "journal removed" test ! -e "$JOURNAL"
    expect "restore from any trusted client afterwards" test "$(run_as "$CLIENT_UID" "$WORK/client" restore)" = "0 "

    start_owner owner2
    expect "enable again" test "$(send owner2 enable:8303)" = ok
    kill -9 "$HELPER_PID"
    wait "$HELPER_PID" 2>/dev/null
    expect "killed daemon leaves the journal" test -f "$JOURNAL"
    expect "and the settings pointing at the core" points_at 8303
    start_helper
    expect "first request after restart answered" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    expect "settings restored before it was served" settings_restored
    expect "journal removed" test ! -e "$JOURNAL"
    stop_owner owner2
    ;;
refusals)
    start_helper
    expect "unsigned client refused without a reply" test "$(run_as "$CLIENT_UID" "$WORK/unsigned-client" ping | cut -d' ' -f1)" = 69
    expect "signed client run by root refused" test "$(run_as 0 "$WORK/client" ping | cut -d' ' -f1)" = 69
    expect "signed client run by another user refused" test "$(run_as "$OTHER_UID" "$WORK/client" ping | cut -d' ' -f1)" = 69
    cp "$WORK/client" "$WORK/tampered"
    # One byte of the null section header: the loader ignores it, the signature does not.
    python3 - "$WORK/tampered" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
shoff = int.from_bytes(data[0x28:0x30], "little")
data[shoff + 1] ^= 1
open(path, "wb").write(data)
PY
    expect "client changed by one byte refused" test "$(run_as "$CLIENT_UID" "$WORK/tampered" ping | cut -d' ' -f1)" = 69
    chmod 0664 "$REQUIREMENT"
    expect "group-writable requirement file: refused" test "$(run_as "$CLIENT_UID" "$WORK/client" ping | cut -d' ' -f1)" = 69
    chmod 0644 "$REQUIREMENT"
    expect "fixed requirement file takes effect at once" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    expect "nothing changed" settings_restored
    ;;
contention)
    start_helper
    start_owner first
    start_owner second
    expect "first client enables" test "$(send first enable:8303)" = ok
    expect "second client cannot enable" test "$(send second enable:8303)" = "另一 Marrowlink 实例正在使用系统代理"
    expect "second client cannot restore" test "$(send second restore)" = "不能修改其他用户的代理会话"
    expect "still pointing at the first client's port" points_at 8303
    expect "first client restores" test "$(send first restore)" = ok
    expect "settings restored" settings_restored
    expect "now the second may enable" test "$(send second enable:8303)" = ok
    stop_owner first
    stop_owner second
    expect "restored once the second is gone" wait_for restore settings_restored
    ;;
port-closed)
    start_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    kill -9 "$CORE_PID"
    wait "$CORE_PID" 2>/dev/null
    expect "core gone: restored by the monitor" wait_for restore settings_restored
    expect "enable refused while the core is down" test "$(send owner enable:8303)" = "本地代理尚未就绪，请重新连接"
    stop_owner owner
    ;;
damaged-journal)
    # Unreadable: set aside under a name of its own at start, kept, and enables work again.
    mkdir -m 0700 -p "$(dirname "$JOURNAL")"
    printf 'not a property list' >"$JOURNAL"
    chmod 0600 "$JOURNAL"
    start_helper
    expect "serves despite a damaged journal" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    expect "the journal is set aside" wait_for "set aside" test ! -e "$JOURNAL"
    aside=$(ls "$JOURNAL".unreadable-* 2>/dev/null | head -n 1)
    expect "kept under its own name" test "$(cat "$aside" 2>/dev/null)" = "not a property list"
    expect "settings untouched" settings_restored
    start_owner owner
    expect "enable works again" test "$(send owner enable:8303)" = ok
    expect "restore" test "$(send owner restore)" = ok
    stop_owner owner
    # Not root's own (a mode others may read): set aside, never restored from.
    printf '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>' >"$JOURNAL"
    chmod 0644 "$JOURNAL"
    expect "a journal root cannot trust" test "$(run_as "$CLIENT_UID" "$WORK/client" restore)" = "1 代理恢复记录损坏"
    expect "set aside as untrusted" test -n "$(ls "$JOURNAL".untrusted-* 2>/dev/null)"
    expect "daemon still running" kill -0 "$HELPER_PID"
    expect "settings untouched" settings_restored
    ;;
termination)
    start_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    kill -TERM "$HELPER_PID"
    wait "$HELPER_PID"
    expect "SIGTERM while enabled: exits 0" test $? = 0
    expect "settings restored before it exited" settings_restored
    expect "journal removed" test ! -e "$JOURNAL"
    stop_owner owner

    start_helper
    kill -INT "$HELPER_PID"
    wait "$HELPER_PID"
    expect "SIGINT with nothing owed: exits 0" test $? = 0
    expect "nothing changed" settings_restored

    # The store cannot be written when the daemon is told to stop: the journal stays, and the
    # next start restores from it.
    start_helper
    start_owner owner2
    expect "enable again" test "$(send owner2 enable:8303)" = ok
    mount --bind "$STORE_DIR" "$STORE_DIR"
    mount -o remount,ro,bind "$STORE_DIR"
    kill -TERM "$HELPER_PID"
    wait "$HELPER_PID"
    expect "SIGTERM with a failing restore: exits 0" test $? = 0
    expect "the journal stays" test -f "$JOURNAL"
    expect "the settings still point at the core" points_at 8303
    umount "$STORE_DIR"
    start_helper
    expect "next start restores" wait_for restore settings_restored
    expect "journal removed" test ! -e "$JOURNAL"
    stop_owner owner2
    ;;
earlier-journal)
    # What an earlier build leaves when killed while enabled: its journal at its own place.
    start_helper
    start_owner owner
    expect "enable" test "$(send owner enable:8303)" = ok
    kill -9 "$HELPER_PID"
    wait "$HELPER_PID" 2>/dev/null
    stop_owner owner
    mkdir -p -m 0700 "$(dirname "$EARLIER_JOURNAL")"
    mv "$JOURNAL" "$EARLIER_JOURNAL"
    cp "$EARLIER_JOURNAL" "$WORK/earlier.plist"

    # Until it can be brought over, the daemon serves nobody and the journal stays.
    rmdir "$STATE_DIR"
    : >"$STATE_DIR"
    timeout 10 "$HELPER"
    expect "daemon exits when the journal cannot be moved (status 1)" test $? -eq 1
    expect "the earlier journal is still in place" cmp -s "$EARLIER_JOURNAL" "$WORK/earlier.plist"
    rm "$STATE_DIR"

    start_helper
    expect "first request after the upgrade answered" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    expect "settings restored from the earlier journal before it was served" settings_restored
    expect "nothing left at the earlier place" test ! -e "$EARLIER_JOURNAL"
    expect "journal removed once restored" test ! -e "$JOURNAL"
    expect "state directory is 0700" test "$(stat -c %a "$STATE_DIR")" = 700

    # Both at once: the current journal is restored first, the earlier one kept for a later start.
    start_owner owner2
    expect "enable again" test "$(send owner2 enable:8303)" = ok
    kill -9 "$HELPER_PID"
    wait "$HELPER_PID" 2>/dev/null
    stop_owner owner2
    cp "$WORK/earlier.plist" "$EARLIER_JOURNAL"
    start_helper
    expect "served with both journals" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    expect "settings restored from the current journal" settings_restored
    expect "current journal removed" test ! -e "$JOURNAL"
    expect "the earlier journal kept as it was" cmp -s "$EARLIER_JOURNAL" "$WORK/earlier.plist"
    kill "$HELPER_PID"
    wait "$HELPER_PID" 2>/dev/null
    start_helper
    expect "served after the next start" test "$(run_as "$CLIENT_UID" "$WORK/client" ping)" = "0 "
    expect "which takes the earlier journal over" test ! -e "$EARLIER_JOURNAL"
    expect "and leaves the settings restored" settings_restored
    expect "no journal left" test ! -e "$JOURNAL"
    ;;
desktop)
    # The console user has a HOME, a KDE kioslaverc and a session bus of their own, all inside
    # the sandbox (the user exists only in the sandbox's /etc/passwd).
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
    ;;
*)
    echo "unknown scenario $SCENARIO" >&2
    exit 2
    ;;
esac
exit $((failures > 0))
