# Cached Debian roots, made once by debootstrap and then only read: the roots scripts/systemd-test
# boots and the build roots scripts/in-release builds and tests in. Sourced by bash scripts.

# The codename of the release this machine runs.
host_suite() { (. /etc/os-release && echo "${VERSION_CODENAME:-}"); }

# debian_mirror SUITE: the mirror apt uses for SUITE, else the one it uses for this machine's own
# release (a Debian mirror serves every suite).
debian_mirror() {
    local suite=$1 host uri
    host=$(host_suite)
    uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(IDENTIFIER)' 2>/dev/null |
        awk -v s="$suite" -v h="$host" '$3 == "Packages" && ($2 == s || $2 == h) { print ($2 == s ? 0 : 1), $1 }' |
        sort -n | head -n 1 | cut -d' ' -f2)
    echo "${uri:-http://deb.debian.org/debian/}"
}

# cached_debian_root CACHE SUITE PACKAGE...: the path of a root of SUITE holding PACKAGE...,
# made when missing: debootstrap's minimal base, then the packages with apt inside it (apt picks
# alternatives and virtual packages as it would on a machine). A root is never changed once made;
# a different list or mirror makes a different root. Progress goes to stderr.
cached_debian_root() {
    local cache=$1 suite=$2
    shift 2
    local wanted mirror key root partial lock started
    wanted=$(printf '%s\n' "$@" | grep . | sort -u | paste -sd' ' -)
    mirror=$(debian_mirror "$suite")
    key=$(printf '%s\n%s\n%s\n' "$suite" "$mirror" "$wanted" | sha256sum | cut -c1-16)
    root=$cache/root-$suite-$key
    if [ ! -d "$root" ]; then
        mkdir -p "$cache"
        # One builder per root; another run waiting here then finds it made.
        exec {lock}>"$root.lock"
        flock "$lock"
        if [ ! -d "$root" ]; then
            partial=$root.partial
            rm -rf "$partial"
            echo "--- making the cached root $root: debootstrap $suite from $mirror (takes minutes)" >&2
            started=$SECONDS
            # In a mount namespace of its own: what is mounted in the root goes with it.
            if ! unshare --mount --propagation private -- bash -c '
                set -e
                debootstrap --variant=minbase "$1" "$2" "$3"
                [ -z "$4" ] && exit 0
                mount -t proc proc "$2/proc"
                mount --rbind /dev "$2/dev"
                cp /etc/resolv.conf "$2/etc/resolv.conf"
                chroot "$2" env DEBIAN_FRONTEND=noninteractive sh -c \
                    "apt-get update && apt-get install -y --no-install-recommends $4 && apt-get clean"
                rm -f "$2/etc/resolv.conf"' _ "$suite" "$partial" "$mirror" "$wanted" \
                >"$root.log" 2>&1; then
                tail -n 20 "$root.log" >&2
                echo "debootstrap or apt failed; the log is $root.log" >&2
                exec {lock}>&-
                return 1
            fi
            mv "$partial" "$root"
            echo "--- cached root made in $((SECONDS - started)) s" >&2
        fi
        exec {lock}>&-
    fi
    echo "$root"
}
