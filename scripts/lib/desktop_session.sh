# The console user's desktop inside the sandbox, shared by the desktop end-to-end test and demo:
# source after sandbox_setup (needs WORK, CLIENT_UID, STATE_DIR, PIDS, as_user, wait_for).

DESKTOP_HOME="$WORK/home"
DESKTOP_RUNTIME="/run/user/$CLIENT_UID"
DESKTOP_BUS="unix:path=$DESKTOP_RUNTIME/bus"
DESKTOP_JOURNAL="$(dirname "$JOURNAL")/desktop-recovery-$CLIENT_UID.plist"

# The user exists only inside the sandbox: a private copy of the user database is bound over it.
desktop_user_setup() {
    cp /etc/passwd "$WORK/passwd"
    cp /etc/group "$WORK/group"
    echo "desktop:x:$CLIENT_UID:$CLIENT_UID::$DESKTOP_HOME:/bin/sh" >>"$WORK/passwd"
    echo "desktop:x:$CLIENT_UID:" >>"$WORK/group"
    mount --bind "$WORK/passwd" /etc/passwd
    mount --bind "$WORK/group" /etc/group
    mkdir -p "$DESKTOP_HOME/.config" "$DESKTOP_RUNTIME"
    chown -R "$CLIENT_UID:$CLIENT_UID" "$DESKTOP_HOME" "$DESKTOP_RUNTIME"
    chmod 0700 "$DESKTOP_RUNTIME"
}

as_desktop_user() {
    as_user "$CLIENT_UID" env -i HOME="$DESKTOP_HOME" PATH=/usr/bin:/bin \
        XDG_RUNTIME_DIR="$DESKTOP_RUNTIME" DBUS_SESSION_BUS_ADDRESS="$DESKTOP_BUS" "$@"
}

# Settings of the user's own: a PAC setup in GNOME, a manual proxy in KDE.
desktop_user_values() {
    start_user_bus
    as_desktop_user dconf write /system/proxy/mode "'auto'"
    as_desktop_user dconf write /system/proxy/autoconfig-url "'http://wpad.example/proxy.pac'"
    as_desktop_user dconf write /system/proxy/http/host "'proxy.example.net'"
    as_desktop_user dconf write /system/proxy/http/port 3128
    stop_user_bus
    printf '[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example.net 3128\nNoProxyFor=localhost\n' \
        >"$DESKTOP_HOME/.config/kioslaverc"
    chown "$CLIENT_UID:$CLIENT_UID" "$DESKTOP_HOME/.config/kioslaverc"
}

start_user_bus() {
    # Not through a shell function: $! must be the bus itself.
    setpriv --reuid="$CLIENT_UID" --regid="$CLIENT_UID" --clear-groups -- env -i \
        HOME="$DESKTOP_HOME" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$DESKTOP_RUNTIME" \
        dbus-daemon --session --nofork --nopidfile --address="$DESKTOP_BUS" >/dev/null 2>&1 &
    USER_BUS_PID=$!
    PIDS+=("$USER_BUS_PID")
    wait_for "user's session bus" test -S "$DESKTOP_RUNTIME/bus"
}

# dconf's service by the pid the bus reports for it, then the bus.
stop_user_bus() {
    local pid
    pid=$(as_desktop_user gdbus call --session --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID ca.desrt.dconf 2>/dev/null |
        sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    kill "$USER_BUS_PID" 2>/dev/null
    wait "$USER_BUS_PID" 2>/dev/null
    rm -f "$DESKTOP_RUNTIME/bus"
}

desktop_dump() { as_desktop_user dconf dump /system/proxy/; }

snapshot_desktop() {
    desktop_dump >"$1.dconf"
    cp "$DESKTOP_HOME/.config/kioslaverc" "$1.kioslaverc"
}

desktop_same_as() {
    cmp -s <(desktop_dump) "$1.dconf" && cmp -s "$DESKTOP_HOME/.config/kioslaverc" "$1.kioslaverc"
}

# No bus or dconf service of the user left alive in this sandbox (its mount namespace).
no_user_bus() {
    local p ns
    ns=$(readlink /proc/self/ns/mnt)
    for p in /proc/[0-9]*; do
        [ "$(awk '/^Uid:/ {print $2}' "$p/status" 2>/dev/null)" = "$CLIENT_UID" ] || continue
        [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] || continue
        case "$(cat "$p/comm" 2>/dev/null)" in dbus-daemon | dconf-service) ;; *) continue ;; esac
        grep -q '^State:.*Z' "$p/status" 2>/dev/null || return 1
    done
    return 0
}

# What the console user's applications see.
show_desktop() {
    echo "   GNOME mode:  $(as_desktop_user gsettings get org.gnome.system.proxy mode)"
    echo "   GNOME http:  $(as_desktop_user gsettings get org.gnome.system.proxy.http host)" \
        "$(as_desktop_user gsettings get org.gnome.system.proxy.http port)"
    echo "   KDE kioslaverc:"
    sed 's/^/     /' "$DESKTOP_HOME/.config/kioslaverc"
}
