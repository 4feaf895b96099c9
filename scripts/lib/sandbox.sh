# Sandboxes for whatever must run as root without touching the machine: the demo, the
# end-to-end tests, and anything else that needs a root of its own.
#
# sandbox_run [--bind DIR]... [--] COMMAND [ARGS...]
#   Runs COMMAND as root in a private root: new mount, PID, network, IPC and UTS namespaces
#   whose / is an overlay of the machine's root file system with a writable layer on a tmpfs
#   that lives only as long as the sandbox. Everything reads as on the machine; everything
#   written (/etc/marrowlink, /var/lib/marrowlink, a package's files) goes to that tmpfs and is
#   gone when COMMAND ends, and so is every process it started. /run, /tmp, /dev (the usual
#   device nodes and a devpts of its own) and /dev/shm start empty; /proc shows only the
#   sandbox's processes and /proc/sys and /sys are read-only; the network is a loopback of its
#   own, up. Each DIR (the source tree, a build directory) is bound read-only at its own path,
#   so it reads as it is on the machine even on another file system; other file systems the
#   machine mounts are not visible. Nothing is created, changed or mounted outside, so any
#   number of sandboxes can run side by side.
#   Returns COMMAND's status. When a step of the set-up fails it stops there and returns 125,
#   having printed "sandbox: cannot ..." to stderr.
#
# Inside, the helper's own set-up and checks follow below (sandbox_setup and friends).

SANDBOX_LIB=$(realpath "${BASH_SOURCE[0]}")

sandbox_run() {
    local binds=() dir
    while [ $# -gt 0 ]; do
        case $1 in
        --bind)
            if ! dir=$(realpath -e -- "${2:-}" 2>/dev/null) || [ ! -d "$dir" ]; then
                echo "sandbox: cannot bind ${2:-}: not a directory" >&2
                return 125
            fi
            # The sandbox's writable layer covers /run before the binds are made.
            case $dir/ in /run/*)
                echo "sandbox: cannot bind $dir: nothing under /run can be bound" >&2
                return 125
                ;;
            esac
            binds+=("$dir")
            shift 2
            ;;
        --)
            shift
            break
            ;;
        *) break ;;
        esac
    done
    if [ $# -eq 0 ]; then
        echo "sandbox: no command given" >&2
        return 125
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "sandbox: needs root (it makes namespaces and mounts)" >&2
        return 125
    fi
    unshare --mount --propagation private --pid --fork --kill-child --net --ipc --uts -- \
        bash -c 'source "$0" && sandbox_enter "$@"' "$SANDBOX_LIB" "${binds[@]}" -- "$@"
}

# sandbox_step WHAT COMMAND...: one step of the set-up; stops the sandbox at once when it fails.
sandbox_step() {
    local what=$1 out
    shift
    if ! out=$("$@" 2>&1); then
        echo "sandbox: cannot $what: ${out:-failed}" >&2
        exit 125
    fi
}

# In the new namespaces, still seeing the machine's root: builds the private root, moves into
# it and runs the command. Arguments: the directories to bind, "--", the command.
sandbox_enter() {
    local binds=() dir node
    while [ "$1" != -- ]; do
        binds+=("$1")
        shift
    done
    shift
    # /run of the machine is hidden from here on, in this mount namespace only.
    local layer=/run r=/run/root
    sandbox_step "mount a tmpfs for the writable layer" mount -t tmpfs -o mode=0755 sandbox "$layer"
    sandbox_step "make the overlay's directories" mkdir "$layer/upper" "$layer/work" "$r"
    sandbox_step "mount an overlay of / (the kernel must allow overlayfs over the root file system)" \
        mount -t overlay sandbox -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$r"
    sandbox_step "mount /proc" mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
    sandbox_step "make /proc/sys read-only" mount --bind -o ro "$r/proc/sys" "$r/proc/sys"
    sandbox_step "mount /sys" mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
    sandbox_step "mount /dev" mount -t tmpfs -o mode=0755,nosuid sandbox "$r/dev"
    for node in null zero full random urandom tty; do
        sandbox_step "make /dev/$node" touch "$r/dev/$node"
        sandbox_step "bind /dev/$node" mount --bind "/dev/$node" "$r/dev/$node"
    done
    sandbox_step "make /dev's directories and links" eval "mkdir $r/dev/pts $r/dev/shm &&
        ln -s pts/ptmx $r/dev/ptmx && ln -s /proc/self/fd $r/dev/fd &&
        ln -s /proc/self/fd/0 $r/dev/stdin && ln -s /proc/self/fd/1 $r/dev/stdout &&
        ln -s /proc/self/fd/2 $r/dev/stderr"
    sandbox_step "mount /dev/pts" mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
    sandbox_step "mount /dev/shm" mount -t tmpfs -o mode=1777,nosuid,nodev sandbox "$r/dev/shm"
    sandbox_step "mount /run" mount -t tmpfs -o mode=0755,nosuid,nodev sandbox "$r/run"
    sandbox_step "mount /tmp" mount -t tmpfs -o mode=1777,nosuid,nodev sandbox "$r/tmp"
    for dir in "${binds[@]}"; do
        sandbox_step "make the mount point $dir" mkdir -p "$r$dir"
        sandbox_step "bind $dir read-only" mount --bind -o ro "$dir" "$r$dir"
    done
    sandbox_step "make the old root's mount point" mkdir "$r/.sandbox-old-root"
    cd "$r" || exit 125
    sandbox_step "move into the private root" pivot_root . .sandbox-old-root
    sandbox_step "detach the machine's root" umount -l /.sandbox-old-root
    sandbox_step "remove the old root's mount point" rmdir /.sandbox-old-root
    sandbox_step "bring up the loopback" ip link set lo up
    cd / || exit 125
    if ! command -v "$1" >/dev/null; then
        echo "sandbox: cannot run $1: not inside the sandbox (bind its directory)" >&2
        exit 125
    fi
    exec "$@"
}

# --- the helper's sandbox ------------------------------------------------------------------------
# Source this file in a script that sandbox_run runs; call sandbox_setup first.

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
# How long wait_for polls, in seconds.
SANDBOX_WAIT=${SANDBOX_WAIT:-5}

PIDS=()

# sandbox_abort WHY: ends the whole script at once, also from a subshell such as $(send ...).
sandbox_abort() {
    echo "sandbox broken: $*" >&2
    kill -USR1 "$$"
    exit 125
}

# need WHAT COMMAND...: a set-up step that must work, or nothing after it means anything.
need() {
    local what=$1
    shift
    "$@" || sandbox_abort "cannot $what"
}

sandbox_setup() {
    trap 'exit 125' USR1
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

sandbox_cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# The sandbox still holds what its set-up made.
sandbox_intact() {
    local dir
    for dir in "$WORK" "$STORE_DIR"; do
        [ -d "$dir" ] || { echo "$dir is gone"; return 1; }
    done
}

# True while the process runs (a zombie has ended).
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    [ "$(echo "${stat##*) }" | cut -d' ' -f1)" != Z ]
}

# wait_for [--alive PID] WHAT COMMAND...: polls COMMAND for up to SANDBOX_WAIT seconds. Ends the
# whole script at once when the sandbox is no longer intact, or when PID has ended while
# COMMAND still fails, since waiting longer would change nothing.
wait_for() {
    local alive= what i why
    if [ "$1" = --alive ]; then
        alive=$2
        shift 2
    fi
    what=$1
    shift
    for ((i = 0; i < SANDBOX_WAIT * 10; i++)); do
        "$@" && return 0
        why=$(sandbox_intact) || sandbox_abort "$why, while waiting for: $what"
        if [ -n "$alive" ] && ! running "$alive"; then
            "$@" && return 0
            sandbox_abort "process $alive ended, while waiting for: $what"
        fi
        sleep 0.1
    done
    echo "timed out waiting for: $what" >&2
    return 1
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
}
