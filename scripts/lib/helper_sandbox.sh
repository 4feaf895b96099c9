# The helper's sandbox, for the demo and the end-to-end tests: the real daemon, run as root in a
# sandbox of its own (see sandbox.sh), a signed client, a store, and a stand-in for the proxy core
# on its own loopback. Source this file; from outside, run a script with sandbox_run; inside, the
# script sets BUILD and calls sandbox_setup first.

source "$(dirname "${BASH_SOURCE[0]}")/sandbox.sh"

STORE_DIR=/etc/marrowlink
STORE="$STORE_DIR/network-services.plist"
REQUIREMENT="$STORE_DIR/helper-client.requirement"
STATE_DIR=/var/lib/marrowlink
JOURNAL="$STATE_DIR/proxy-recovery.plist"
# Where earlier builds kept the journal.
EARLIER_JOURNAL="/Library/Application Support/Marrowlink/NetworkState/proxy-recovery.plist"
SOCKET=/run/com.marrowlink.mac.network-helper.sock
CLIENT_UID=1500
OTHER_UID=1501
WORK=/run/marrowlink-sandbox

PIDS=()

sandbox_setup() {
    [ -n "${BUILD:-}" ] || sandbox_abort "BUILD is not set"
    trap sandbox_cleanup EXIT
    # The machine's own installation shows through the overlay; the sandbox starts without it.
    need "clear the helper's directories" rm -rf "$STORE_DIR" "$STATE_DIR" "/Library/Application Support/Marrowlink"
    need "make $STORE_DIR" mkdir -m 0755 "$STORE_DIR"
    need "make $WORK" mkdir -m 0755 "$WORK"

    # logind's record of who sits at seat0, as sd-login reads it.
    need "write the seat file" eval 'mkdir -p /run/systemd/seats &&
        printf "ACTIVE=c1\nACTIVE_UID=%s\n" "$CLIENT_UID" >/run/systemd/seats/seat0'

    HELPER="$BUILD/app/marrowlink-network-helper"
    CTL="$BUILD/tools/helperctl/marrowlink-helperctl"
    CODESIGN="$BUILD/tools/codesign/marrowlink-codesign"

    # The client: our own command-line client, signed with a throwaway key.
    need "make a signing key" openssl genpkey -algorithm ed25519 -out "$WORK/key.pem"
    need "copy the client" install -m 0755 "$CTL" "$WORK/client"
    need "sign the client" eval '"$CODESIGN" sign --key "$WORK/key.pem" --identifier com.marrowlink.mac "$WORK/client" >/dev/null'
    need "copy the unsigned client" install -m 0755 "$CTL" "$WORK/unsigned-client"
    need "install the client requirement" eval '"$HELPER" --client-requirement "$WORK/client" >"$REQUIREMENT" && chmod 0644 "$REQUIREMENT"'
}

# The sandbox still holds what its set-up made.
sandbox_intact() {
    local dir
    for dir in "$WORK" "$STORE_DIR"; do
        [ -d "$dir" ] || { echo "$dir is gone"; return 1; }
    done
}

sandbox_cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# A store of three services: one enabled with an exception list and proxies of its own, one
# enabled without proxy keys, one disabled.
write_store() {
    need "write the store" eval 'cat >"$STORE"' <<'PLIST'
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
    need "keep a copy of the store" eval 'chmod 0644 "$STORE" && cp "$STORE" "$WORK/store-before.plist"'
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
    wait_for --alive "$CORE_PID" "core listening" port_open "${1:-8303}" ||
        sandbox_abort "the core does not listen"
}

port_open() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; }

start_helper() {
    rm -f "$SOCKET"
    "$HELPER" &
    HELPER_PID=$!
    PIDS+=("$HELPER_PID")
    wait_for --alive "$HELPER_PID" "helper socket" test -S "$SOCKET" ||
        sandbox_abort "the helper does not serve"
}

# start_owner [NAME] [CLIENT] [UID]: a long-lived client session, as the console user unless UID
# says otherwise, reading commands from a FIFO; its process owns the proxy session while it runs.
# A `sleep` holds the FIFO's write end (the shell must not, or every process started later would
# inherit it and stdin would never end); stop_owner kills it, which ends the client's input.
start_owner() {
    local name=${1:-owner} client=${2:-$WORK/client} uid=${3:-$CLIENT_UID}
    mkfifo "$WORK/$name.in"
    : >"$WORK/$name.out"
    as_user "$uid" "$client" <"$WORK/$name.in" >"$WORK/$name.out" 2>&1 &
    eval "${name}_PID=$!"
    PIDS+=("$!")
    sleep infinity >"$WORK/$name.in" &
    eval "${name}_HOLDER=$!"
    PIDS+=("$!")
}

# send NAME COMMAND: writes one command and prints the answer line.
send() {
    local name=$1 command=$2 lines pid
    lines=$(wc -l <"$WORK/$name.out")
    pid=$(eval echo "\$${name}_PID")
    # Opening the FIFO blocks for as long as it has no reader.
    running "$pid" || sandbox_abort "client $name ended, before: $command"
    timeout "$SANDBOX_WAIT" sh -c 'echo "$1" >"$2"' sh "$command" "$WORK/$name.in" ||
        sandbox_abort "client $name does not read: $command"
    wait_for --alive "$pid" "answer to $command" more_lines_than "$WORK/$name.out" "$lines" || return 1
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
    # A later start under the same name (the power-cut test's next file system) makes it anew.
    rm -f "$WORK/$name.in"
}
