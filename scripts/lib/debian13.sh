# shellcheck shell=bash
# Shared by scripts/test-debian13 and scripts/package --in-root: a Debian 13
# (trixie) root with the build and test packages, made with mmdebstrap from
# the Debian archive that this machine's apt uses, kept as a tarball in a
# cache outside the source tree, and entered in a private mount namespace.
# Source scripts/lib/common.sh first. Needs root.

DEBIAN13_SUITE=trixie
DEBIAN13_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# What the build and every test use (the curl command is the collector
# tests' client, file the install check's), and mount for leaving the host's
# root behind on entering.
DEBIAN13_PACKAGES=("${BASE_PACKAGES[@]}" curl file mount)
# Bumped when the way the root is made changes, so that a cached root made
# the old way is not taken.
DEBIAN13_FORMAT=1

# The cache directory of the roots: QORSTAT_CACHE_DIR when set, else
# $XDG_CACHE_HOME/qorvandstat, else /var/cache/qorvandstat. Outside the source
# tree, so that every clone of the project shares it.
debian13_cache_dir() {
  if [ -n "${QORSTAT_CACHE_DIR:-}" ]; then
    echo "$QORSTAT_CACHE_DIR"
  elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    echo "$XDG_CACHE_HOME/qorvandstat"
  else
    echo /var/cache/qorvandstat
  fi
}

# The cached tarball's path. Its name carries a hash of what goes into the
# root, so that another package list makes another tarball.
debian13_tarball() {
  local key
  key=$({ echo "format $DEBIAN13_FORMAT suite $DEBIAN13_SUITE"; printf '%s\n' "${DEBIAN13_PACKAGES[@]}" | sort -u; } |
        sha256sum | cut -c 1-16)
  echo "$(debian13_cache_dir)/debian13-$key.tar"
}

# Prints the "deb" entries of this machine's apt sources, one per line as
# URI SUITE..., from /etc/apt/sources.list, sources.list.d/*.list (one-line
# form) and sources.list.d/*.sources (deb822 form), disabled ones left out.
debian13_host_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$file" ] || continue
    # deb [options] URI SUITE COMPONENT...: the options dropped, the
    # components too.
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\).*/\2 \3/p' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    awk '
      function flush() {
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && tolower(enabled) != "no")
          for (i = 1; i <= nu; ++i) print uris[i], suites
        types = ""; enabled = ""; suites = ""; nu = 0
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        field = tolower($1); sub(/:$/, "", field)
        value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
        if (field == "types") types = value
        else if (field == "enabled") enabled = value
        else if (field == "suites") suites = value
        else if (field == "uris") nu = split(value, uris, /[[:space:]]+/)
      }
      END { flush() }' "$file"
  done
}

# Prints the mirror lines of the root for mmdebstrap: the suite from the URI
# that serves this machine's own release, and its -updates and -security
# suites where this machine takes its own ones. QORSTAT_DEBIAN_MIRROR, when
# set, is the URI of the archive instead (no -security suite then).
debian13_mirrors() {
  local codename uri suites archive="" security="" updates=0
  if [ -n "${QORSTAT_DEBIAN_MIRROR:-}" ]; then
    echo "deb $QORSTAT_DEBIAN_MIRROR $DEBIAN13_SUITE main"
    return 0
  fi
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  while read -r uri suites; do
    for suite in $suites; do
      case $suite in
        "$codename") [ -n "$archive" ] || archive=$uri ;;
        "$codename-updates") updates=1 ;;
        "$codename-security") [ -n "$security" ] || security=$uri ;;
      esac
    done
  done < <(debian13_host_sources)
  if [ -z "$codename" ] || [ -z "$archive" ]; then
    echo "the apt sources of this machine name no Debian archive for its release (${codename:-unknown});" \
         "set QORSTAT_DEBIAN_MIRROR to the URI of one" >&2
    return 1
  fi
  echo "deb $archive $DEBIAN13_SUITE main"
  [ "$updates" -eq 0 ] || echo "deb $archive $DEBIAN13_SUITE-updates main"
  [ -z "$security" ] || echo "deb $security $DEBIAN13_SUITE-security main"
}

# Makes the cached tarball unless it is there, and prints its path. Another
# run making it at the same time is waited for; a tarball of an older package
# list is removed once the new one is made. Call it in a subshell (as
# $(debian13_ensure_tarball)): the lock is held until the subshell ends.
debian13_ensure_tarball() {
  local tarball cache lock mirrors=()
  tarball=$(debian13_tarball)
  cache=$(dirname "$tarball")
  mkdir -p "$cache"
  exec {lock}>"$cache/.lock"
  flock "$lock"
  if [ ! -s "$tarball" ]; then
    ensure_packages mmdebstrap >&2
    local lines
    lines=$(debian13_mirrors) || return 1
    mapfile -t mirrors <<<"$lines"
    echo "making the Debian 13 root $tarball from: ${mirrors[*]}" >&2
    local packages
    packages=$(IFS=,; echo "${DEBIAN13_PACKAGES[*]}")
    # /etc/hosts names the loopback addresses, as on an installed system.
    # shellcheck disable=SC2016  # $1 is the root, expanded by mmdebstrap's hook
    if ! mmdebstrap --mode=root --variant=apt --format=tar --keyring="$DEBIAN13_KEYRING" \
           --include="$packages" --quiet \
           --customize-hook='printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" > "$1/etc/hosts"' \
           "$DEBIAN13_SUITE" "$tarball.part" "${mirrors[@]}" >&2; then
      rm -f "$tarball.part"
      echo "mmdebstrap failed to make the Debian 13 root" >&2
      return 1
    fi
    mv "$tarball.part" "$tarball"
    find "$cache" -maxdepth 1 -name 'debian13-*.tar' ! -path "$tarball" -delete
  fi
  echo "$tarball"
}

# Unpacks the cached root into directory $1 (made anew; it must not exist
# yet or be a root unpacked here before).
debian13_unpack() {
  local dir=$1 tarball
  tarball=$(debian13_ensure_tarball) || return 1
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -x -p --numeric-owner -f "$tarball" -C "$dir"
}

# Runs CMD ARGS... inside the root in directory $1, in a private mount
# namespace: the root bind-mounted onto itself, so that it is a mount point
# that pivot_root makes the namespace's root (then, unlike under chroot, the
# tests can make user namespaces of their own, and mount and network ones),
# with the host's /dev, a /proc of its own and an empty private /tmp. Each
# directory given with --bind DIR before -- is seen at the same path inside,
# read-write. CMD runs in the current directory's path when the root has it,
# else in /, as root, with the environment of the caller.
#   debian13_enter DIR [--bind DIR]... -- CMD [ARGS...]
debian13_enter() {
  local root binds=()
  root=$(cd "$1" && pwd) || return 1
  shift
  while [ "${1:-}" = --bind ]; do
    binds+=("$2")
    shift 2
  done
  [ "${1:-}" = -- ] && shift
  [ $# -gt 0 ] || { echo "debian13_enter: no command" >&2; return 2; }
  # shellcheck disable=SC2016  # expanded by the inner bash
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 cwd=$2 count=$3
    shift 3
    binds=("${@:1:count}")
    shift "$count"
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    for dir in "${binds[@]}"; do
      mkdir -p "$root$dir"
      mount --bind "$dir" "$root$dir"
    done
    # The host root goes to a directory of its own (another entry into the
    # same root may be under way) and is let go of at once.
    old=$(mktemp -d "$root/.host.XXXXXX")
    old=${old#"$root"}
    cd "$root"
    pivot_root . ".$old"
    cd "$cwd" 2>/dev/null || cd /
    exec /bin/sh -c "umount -l \"\$0\" && rmdir \"\$0\" && exec \"\$@\"" "$old" "$@"
  ' debian13-enter "$root" "$PWD" "${#binds[@]}" "${binds[@]}" "$@"
}
