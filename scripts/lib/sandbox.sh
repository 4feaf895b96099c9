# Shared by the demo and the end-to-end tests: runs the real helper as root in a sandbox of its
# own. A private mount namespace gives it its own /run (socket, logind's seat file, running
# state), its own state directory and its own store; a private network namespace gives it its own
# loopback, so 127.0.0.1:8303 is ours. The machine's own settings are never touched; at most the
# two mount points are created, and removed again when they were ours.
#
# Use: source this file, call `sandbox_run SCRIPT ARGS...` from the outside; SCRIPT runs inside
# the sandbox with the functions below and BUILD set.

STATE_DIR="/Library/Application Support/Marrowlink"
STORE_DIR=/etc/marrowlink
STORE="$STORE_DIR/network-services.plist"
JOURNAL="$STATE_DIR/NetworkState/proxy-recovery.plist"
SOCKET=/run/com.marrowlink.mac.network-helper.sock
CLIENT_UID=1500
OTHER_UID=1501

sandbox_run() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "the sandbox needs root (mount and network namespaces)" >&2
        return 1
    fi
    MADE_MOUNT_POINTS=()
    for d in "$STATE_DIR" "$STORE_DIR"; do
        if [ ! -d "$d" ]; then
            mkdir -p "$d" && MADE_MOUNT_POINTS+=("$d")
        fi
    done
    # Interrupted or not, the mount points we made go again.
    trap remove_mount_points EXIT
    trap 'exit 130' INT TERM
    local rc=0
    unshare --mount --net --propagation private -- "$@" || rc=$?
    return "$rc"
}

remove_mount_points() {
    local d
    for d in "${MADE_MOUNT_POINTS[@]}"; do rmdir "$d" 2>/dev/null || true; done
    MADE_MOUNT_POINTS=()
    rmdir /Library/"Application Support" /Library 2>/dev/null || true
}

# --- inside the sandbox -------------------------------------------------------------------------

PIDS=()

sandbox_setup() {
    mount -t tmpfs -o mode=0755 tmpfs /run
    mount -t tmpfs -o mode=0755 tmpfs "$STATE_DIR"
    mount -t tmpfs -o mode=0755 tmpfs "$STORE_DIR"
    ip link set lo up
    WORK=/run/marrowlink-sandbox
    mkdir -m 0755 "$WORK"
    trap sandbox_cleanup EXIT

    # logind's record of who sits at seat0, as sd-login reads it.
    mkdir -p /run/systemd/seats
    printf 'ACTIVE=c1\nACTIVE_UID=%s\n' "$CLIENT_UID" >/run/systemd/seats/seat0

    HELPER="$BUILD/app/marrowlink-network-helper"
    CTL="$BUILD/tools/helperctl/marrowlink-helperctl"
    CODESIGN="$BUILD/tools/codesign/marrowlink-codesign"

    # The client: our own command-line client, signed with a throwaway key.
    openssl genpkey -algorithm ed25519 -out "$WORK/key.pem" 2>/dev/null
    install -m 0755 "$CTL" "$WORK/client"
    "$CODESIGN" sign --key "$WORK/key.pem" --identifier com.marrowlink.mac "$WORK/client" >/dev/null
    install -m 0755 "$CTL" "$WORK/unsigned-client"
    "$HELPER" --client-requirement "$WORK/client" >"$STATE_DIR/helper-client.requirement"
    chmod 0644 "$STATE_DIR/helper-client.requirement"
}

sandbox_cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# A store of three services: one enabled with an exception list and proxies of its own, one
# enabled without proxy keys, one disabled.
write_store() {
    cat >"$STORE" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Services</key>
	<array>
		<dict>
			<key>ServiceID</key><string>wifi</string>
			<key>Name</key><string>Wi-Fi</string>
			<key>Enabled</key><true/>
			<key>Proxies</key>
			<dict>
				<key>Configuration</key>
				<dict>
					<key>ExceptionsList</key>
					<array><string>*.local</string><string>169.254/16</string></array>
					<key>HTTPEnable</key><integer>1</integer>
					<key>HTTPProxy</key><string>proxy.example.net</string>
					<key>HTTPPort</key><integer>3128</integer>
					<key>HTTPSEnable</key><integer>0</integer>
				</dict>
			</dict>
		</dict>
		<dict>
			<key>ServiceID</key><string>ethernet</string>
			<key>Name</key><string>Ethernet</string>
			<key>Enabled</key><true/>
			<key>Proxies</key>
			<dict><key>Configuration</key><dict/></dict>
		</dict>
		<dict>
			<key>ServiceID</key><string>thunderbolt-bridge</string>
			<key>Name</key><string>Thunderbolt Bridge</string>
			<key>Enabled</key><false/>
			<key>Proxies</key>
			<dict><key>Configuration</key><dict/></dict>
		</dict>
	</array>
</dict>
</plist>
PLIST
    chmod 0644 "$STORE"
    cp "$STORE" "$WORK/store-before.plist"
}

# One line per service: name, enabled flag and its proxy keys, in a stable order.
proxy_settings() {
    python3 - "$STORE" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    store = plistlib.load(f)
keys = [p + s for p in ("HTTP", "HTTPS", "SOCKS") for s in ("Enable", "Proxy", "Port")]
for service in store.get("Services", []):
    config = service.get("Proxies", {}).get("Configuration", {})
    shown = " ".join(f"{k}={config[k]!r}" for k in keys if k in config) or "(no proxy keys)"
    extra = sorted(k for k in config if k not in keys)
    state = "on " if service.get("Enabled", True) else "off"
    print(f"  {service.get('Name', '?'):<18} {state} {shown}" + (f"  +{','.join(extra)}" if extra else ""))
PY
}

settings_restored() { cmp -s "$STORE" "$WORK/store-before.plist" || same_proxies; }

# True when every service's proxy configuration equals the one before the first enable.
same_proxies() {
    python3 - "$STORE" "$WORK/store-before.plist" <<'PY'
import plistlib, sys
def configs(path):
    with open(path, "rb") as f:
        return [s.get("Proxies", {}).get("Configuration") for s in plistlib.load(f).get("Services", [])]
sys.exit(0 if configs(sys.argv[1]) == configs(sys.argv[2]) else 1)
PY
}

# True when every enabled service points HTTP, HTTPS and SOCKS at 127.0.0.1:$1.
points_at() {
    python3 - "$STORE" "$1" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    store = plistlib.load(f)
port = int(sys.argv[2])
ok = True
for s in store.get("Services", []):
    if not s.get("Enabled", True):
        continue
    c = s.get("Proxies", {}).get("Configuration", {})
    for p in ("HTTP", "HTTPS", "SOCKS"):
        ok &= c.get(p + "Enable") == 1 and c.get(p + "Proxy") == "127.0.0.1" and c.get(p + "Port") == port
sys.exit(0 if ok else 1)
PY
}

start_core() {
    # Stands in for the proxy core: accepts and closes, so probes never fill its backlog.
    python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(128)
while True:
    c, _ = s.accept()
    c.close()
' "${1:-8303}" &
    CORE_PID=$!
    PIDS+=("$CORE_PID")
    wait_for "core listening" port_open "${1:-8303}"
}

port_open() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; }

start_helper() {
    rm -f "$SOCKET"
    "$HELPER" &
    HELPER_PID=$!
    PIDS+=("$HELPER_PID")
    wait_for "helper socket" test -S "$SOCKET"
}

# wait_for WHAT COMMAND...: polls COMMAND for up to 5 seconds.
wait_for() {
    local what=$1 i
    shift
    for i in $(seq 1 50); do
        "$@" && return 0
        sleep 0.1
    done
    echo "timed out waiting for: $what" >&2
    return 1
}

# as_user UID COMMAND...
as_user() {
    local uid=$1
    shift
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}

# Starts a long-lived client session as the console user reading commands from a FIFO; its
# process owns the proxy session while it runs. A `sleep` holds the FIFO's write end (the shell
# must not, or every process started later would inherit it and stdin would never end);
# stop_owner kills it, which ends the client's input.
start_owner() {
    local name=${1:-owner} client=${2:-$WORK/client}
    mkfifo "$WORK/$name.in"
    : >"$WORK/$name.out"
    as_user "$CLIENT_UID" "$client" <"$WORK/$name.in" >"$WORK/$name.out" 2>&1 &
    eval "${name}_PID=$!"
    PIDS+=("$!")
    sleep infinity >"$WORK/$name.in" &
    eval "${name}_HOLDER=$!"
    PIDS+=("$!")
}

# send NAME COMMAND: writes one command and prints the answer line.
send() {
    local name=$1 command=$2 lines
    lines=$(wc -l <"$WORK/$name.out")
    echo "$command" >"$WORK/$name.in"
    wait_for "answer to $command" more_lines_than "$WORK/$name.out" "$lines" || return 1
    tail -n 1 "$WORK/$name.out"
}

more_lines_than() { [ "$(wc -l <"$1")" -gt "$2" ]; }

stop_owner() {
    local name=${1:-owner} holder pid
    holder=$(eval echo "\$${name}_HOLDER")
    pid=$(eval echo "\$${name}_PID")
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}
