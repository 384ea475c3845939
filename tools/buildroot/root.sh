#!/usr/bin/env bash
# Making and entering the build root: a Debian "forky" tree with CPython 3.14, made with debootstrap
# from the mirror this machine's apt is configured with, and entered through a private mount namespace
# and chroot with the checkout bind-mounted at its own absolute path.
#
#   root.sh ensure          make the root unless it is current (idempotent, locked)
#   root.sh setup           the same, then one line saying where the root is and that it is ready
#   root.sh run DIR CMD...  run CMD inside the root with DIR as working directory, in an
#                           environment of the root's own (builds, tests and benches that the
#                           caller's settings cannot change)
#   root.sh enter DIR CMD...  the same with the caller's environment (see run_inside for what the
#                           root sets itself): ./dev py and ./dev shell
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
checkout=$(cd "$here/../.." && pwd)
ROOT=${VORDA_BUILDROOT:-/var/cache/vorda/buildroot}
LOCK=${ROOT%/*}/buildroot.lock
STAMP=$ROOT/.vorda-packages

package_list() { grep -v '^\s*#' "$here/packages" | grep -v '^\s*$' | sort; }

mirror_uri() {
    # First non-security Debian archive URI of the apt configuration, deb822 or one-line style.
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ {print $2}' | grep -v security | head -n1 || true)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}' \
            | grep -v security | head -n1 || true)
    fi
    [ -n "$uri" ] || { echo "no Debian mirror found in the apt configuration" >&2; exit 1; }
    echo "$uri"
}

is_current() { [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(package_list)" ]; }

make_root() {
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    fi
    local script=/usr/share/debootstrap/scripts/sid   # Debian 12's debootstrap has no "forky" script
    local tmp=$ROOT.new
    rm -rf "$tmp"
    echo "making the build root in $ROOT (takes a few minutes)" >&2
    debootstrap --variant=minbase --include="$(package_list | paste -sd,)" forky "$tmp" "$(mirror_uri)" "$script" \
        > "${ROOT%/*}/debootstrap.log" 2>&1 || { tail -n 30 "${ROOT%/*}/debootstrap.log" >&2; exit 1; }
    package_list > "$tmp/.vorda-packages"
    rm -rf "$ROOT"
    mv "$tmp" "$ROOT"
}

ensure() {
    mkdir -p "${ROOT%/*}"
    is_current && return 0
    exec 9>"$LOCK"
    flock 9
    is_current || make_root
    flock -u 9
}

run_inside() {
    local keep=$1 dir=$2; shift 2
    ensure
    # A private mount namespace: the mounts vanish when the command exits. /dev (and so /dev/shm) is
    # the host's, /proc shows the host's processes.
    unshare --mount --propagation private /bin/bash -c '
        # $1 the root, $2 the checkout, $3 the working directory, $4 whether the caller'\''s
        # environment goes in, then the command. They stay positional so that no variable of the
        # caller'\''s environment is overwritten.
        set -e
        mount --rbind /dev "$1/dev"
        mount -t proc proc "$1/proc"
        mkdir -p "$1$2"
        mount --bind "$2" "$1$2"
        case "$3" in
            "$2"|"$2"/*) ;;
            /|/dev|/dev/*|/proc|/proc/*) set -- "$1" "$2" "$2" "${@:4}" ;;   # never shadow the root itself
            *) mkdir -p "$1$3" && mount --bind "$3" "$1$3" ;;
        esac
        # With keep, the caller'\''s environment goes in, apart from what names the host'\''s own
        # tree (its PATH, HOME, temporary directory, loader and interpreter settings) and the
        # locales, of which the root has only C.UTF-8: the root sets those itself. Otherwise only
        # what the build and the tests read of it goes in, so that a host'\''s settings (such as
        # PYTHONDONTWRITEBYTECODE) change no build, test or figure.
        if [ "$4" = keep ]; then
            unset $(compgen -e | grep -E "^(LC_.*|LANGUAGE|TMPDIR|TMP|TEMP|LD_PRELOAD|LD_LIBRARY_PATH|PYTHONHOME)\$")
            settings=()
        else
            settings=(-i CI="${CI:-}" PYTHONPATH="${PYTHONPATH:-}" VORDA_BUILD_DIR="${VORDA_BUILD_DIR:-}")
        fi
        exec chroot "$1" /usr/bin/env "${settings[@]}" HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$3" "${@:5}"
    ' bash "$ROOT" "$checkout" "$dir" "$keep" "$@"
}

case "${1:-}" in
    ensure) ensure ;;
    setup) ensure && echo "./dev: the build root at $ROOT is ready" ;;
    run) shift; run_inside clean "$@" ;;
    enter) shift; run_inside keep "$@" ;;
    *) echo "usage: root.sh ensure | setup | run DIR CMD... | enter DIR CMD..." >&2; exit 2 ;;
esac
