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
# Inside, a script that sources this file has the functions after sandbox_enter: bounded waits
# that give up at once when what they wait for has ended, and set-up steps that must work.
# The helper's own sandbox is in helper_sandbox.sh.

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

# --- inside a sandbox -----------------------------------------------------------------------------

# How long wait_for polls at most, in seconds: only against a hang, generous enough for a machine
# whose cores are busy with other work.
SANDBOX_WAIT=${SANDBOX_WAIT:-30}
trap 'exit 125' USR1

# sandbox_abort WHY: ends the whole script at once, also from a subshell such as $(...).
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

# Prints what is wrong and fails when the sandbox no longer holds what its set-up made. A
# sandbox's own set-up replaces this.
sandbox_intact() { true; }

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

# as_user UID COMMAND...
as_user() {
    local uid=$1
    shift
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}
