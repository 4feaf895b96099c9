# The recovery run a package removal starts, looked at while it runs: the store's lock is held,
# so that the daemon the prerm started waits for it where it can be seen, and the removal itself
# runs on a terminal of its own, so that "no terminal" means something. Source this file (bash,
# python3); the caller defines expect.

# on_terminal COMMAND...: runs COMMAND as the leader of a new session on a fresh pseudo-terminal
# (its controlling terminal), reading nothing; its status is the command's.
on_terminal() {
    python3 -c 'import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))' \
        "$@" </dev/null
}

# remove_watched LOCK DAEMON LOG COMMAND...: runs COMMAND (the removal) on a terminal with the
# store's LOCK held, output to LOG, and checks the daemon it starts: a session of its own, no
# controlling terminal, nothing to read, while the removal itself has a terminal. Sets
# REMOVE_STATUS to the command's status.
remove_watched() {
    local lock=$1 daemon=$2 log=$3 flag
    shift 3
    flag=$(mktemp -d)
    python3 - "$lock" "$flag" <<'PY' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
# The daemon trusts, and so waits on, only root's 0600 lock file.
os.fchmod(fd, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2] + "/locked", "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(sys.argv[2] + "/release") and time.monotonic() < deadline:
    time.sleep(0.05)
PY
    local holder=$! i
    # Bounds only against a hang (the holder lets go after 60 s), generous for a busy machine.
    for i in $(seq 1 600); do [ -e "$flag/locked" ] && break; sleep 0.05; done
    on_terminal "$@" >"$log" 2>&1 &
    local remover=$! pid="" seen="" remover_tty=""
    for i in $(seq 1 1000); do
        pid=$(pid_running "$daemon") && break
        kill -0 "$remover" 2>/dev/null || break
        sleep 0.05
    done
    if [ -n "$pid" ]; then
        seen=$(session_of "$pid")
        remover_tty=$(session_of "$(pid_running "$(command -v "$1")")" | cut -d' ' -f2)
    fi
    touch "$flag/release"
    REMOVE_STATUS=0
    wait "$remover" || REMOVE_STATUS=$?
    wait "$holder" 2>/dev/null || true
    rm -rf "$flag"
    expect "$1 ran on a terminal (device ${remover_tty:-none})" \
        test -n "$remover_tty" -a "$remover_tty" != 0
    # session_of: "<session> <terminal> <standard input>"
    expect "the recovery run leads a session of its own, no terminal, stdin /dev/null (${seen:-not seen})" \
        test -n "$pid" -a "$seen" = "$pid 0 /dev/null"
}

# pid_running EXE: the first process running EXE.
pid_running() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && { echo "${p#/proc/}"; return 0; }
    done
    return 1
}

# session_of PID: its session, its controlling terminal's device number and its standard input.
session_of() {
    python3 -c 'import os, sys; pid = sys.argv[1]; stat = open(f"/proc/{pid}/stat").read(); f = stat[stat.rindex(")") + 2:].split(); print(f[3], f[4], os.readlink(f"/proc/{pid}/fd/0"))' "$1" 2>/dev/null
}
