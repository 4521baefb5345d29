# shellcheck shell=bash
# Shared by scripts/package: clean Debian roots of each supported release,
# made with mmdebstrap from the Debian archive that this machine's apt uses,
# kept as tarballs in a cache outside the source tree, unpacked for each use
# and entered in a private mount namespace. Source scripts/lib/common.sh
# first. Needs root.
#
# Each release has two roots:
#   build  mmdebstrap's buildd variant (the Essential packages,
#          build-essential and apt), fakeroot (DEBIAN_ROOT_BUILD_PACKAGES)
#          and the build dependencies of debian/control, installed with
#          apt-get build-dep for every profile the project builds (the
#          loopback one's test dependencies are the widest): the root that
#          dpkg-buildpackage runs in, and the chroot tarball of sbuild
#          (debian_root_sbuild), so a build dependency missing from
#          debian/control fails the build
#   test   the apt variant with what checks the built package: autopkgtest,
#          lintian, and the installed checks' programs (DEBIAN_ROOT_TEST_PACKAGES)
#   host   the apt variant with the programs of the installed run alone
#          (DEBIAN_ROOT_HOST_PACKAGES): no ca-certificates and no libcurl, as
#          on a minimal host, so that installing the package without
#          recommends shows what its Depends bring: piuparts' base
#          (debian_root_piuparts_base), and the first install's host
# and, for the arm64 packages (./scripts/package --arch arm64), two more:
#   cross       the build root with crossbuild-essential-arm64 and the arm64
#               build dependencies of the loopback profile (apt-get build-dep
#               -a arm64 -P cross,pkg.qorvandstat.loopback: the arm64 test
#               libraries, and this machine's programs that the tests run),
#               and the arm64 C++ library (DEBIAN_ROOT_CROSS_PACKAGES)
#   test-arm64  an arm64 root of the apt variant (its programs run under
#               qemu through binfmt_misc) with what the installed checks of
#               the arm64 packages run (DEBIAN_ROOT_TEST_ARM64_PACKAGES)
# and, for the second build of ./scripts/package --reproducible-check:
#   build-reprotest, cross-reprotest
#               the build or cross root with reprotest and what its
#               variations need (DEBIAN_ROOT_REPROTEST_PACKAGES), and a user
#               of its own that the varied build runs as
#               (DEBIAN_ROOT_REPROTEST_USER): the testbed that reprotest,
#               run in it, builds in twice
# and, for a release whose packages its own sbuild builds
# (DEBIAN_ROOT_SBUILD_IN_ROOT), one more:
#   sbuild      the apt variant with that release's sbuild and what its
#               unshare mode needs (DEBIAN_ROOT_SBUILD_PACKAGES): sbuild runs
#               in it, as the build user, with the build or cross root's
#               tarball as its chroot (debian_root_sbuild)

# The releases: their number as this project names them, and their suite.
declare -A DEBIAN_ROOT_SUITE=([12]=bookworm [13]=trixie)
DEBIAN_ROOT_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# What the build root holds besides build-essential and the build
# dependencies: fakeroot, which sbuild adds to the build dependencies
# of every build (it would fetch it from the archive otherwise).
DEBIAN_ROOT_BUILD_PACKAGES=(fakeroot)
# What the checks of the built package run in its test root: autopkgtest,
# lintian, the installed checks' programs (the collector in python3, the
# test PKI with openssl, the network namespace with iproute2 and util-linux,
# the scratch /etc with mount, file for the installed programs, curl for
# libcurl, which the package needs and dpkg -i does not fetch), and the
# test dependencies of debian/tests/control, so that autopkgtest finds them
# installed.
DEBIAN_ROOT_TEST_PACKAGES=(autopkgtest lintian python3 openssl iproute2 util-linux mount file curl
                           binutils man-db groff-base ca-certificates)
# What the host root has: the programs of the installed run
# (tests/host_run.sh): the collector in python3, the throwaway CA with
# openssl, the namespaces with iproute2, util-linux and mount; file for the
# installed programs. Nothing of them depends on ca-certificates.
DEBIAN_ROOT_HOST_PACKAGES=(python3 openssl iproute2 util-linux mount file)
# What the cross root has besides the build dependencies: the cross
# compiler, and the arm64 C++ library, which dpkg-shlibdeps reads for the
# package's dependencies (the cross compiler's own copy lies outside the
# multiarch directories, where it does not look).
DEBIAN_ROOT_CROSS_PACKAGES=(crossbuild-essential-arm64 libstdc++6:arm64)
# What the cross root holds besides for sbuild: fakeroot, and the target's
# C and C++ development packages, which sbuild's cross resolver adds to the
# build dependencies (libc-dev:arm64, libstdc++-dev:arm64); for Debian 13's
# sbuild also apt-utils, without which it resolves with dose3, whose
# programs it would fetch into the root.
declare -A DEBIAN_ROOT_SBUILD_CROSS_PACKAGES=([12]="fakeroot libc6-dev:arm64 libstdc++-12-dev:arm64"
                                              [13]="fakeroot libc6-dev:arm64 libstdc++-14-dev:arm64 apt-utils")
# The releases whose packages their own sbuild builds, run in their sbuild
# root; the others are built by this machine's sbuild (Debian 12's):
# Debian's build daemons build each release with that release's sbuild
# (Debian 12's gives Debian 13's packages the same bytes).
declare -A DEBIAN_ROOT_SBUILD_IN_ROOT=([13]=1)
# What the arm64 root has for the installed checks of the arm64 packages:
# the programs of the loopback run (the collector in python3, the test PKI
# with openssl, the network namespace with iproute2 and util-linux), file for
# the installed programs, and curl for libcurl, which dpkg -i does not fetch.
DEBIAN_ROOT_TEST_ARM64_PACKAGES=(python3 openssl iproute2 util-linux file curl ca-certificates)
# What the reprotest roots hold besides: reprotest, and for its variations
# disorderfs (the file order), faketime (the time), locales-all (the
# locale), sudo (the user, and the host name as that user), mount (for
# /dev/fuse, see reprotest_check in scripts/package), and diffoscope, which
# says what differs; /etc/mtab, which fusermount reads.
DEBIAN_ROOT_REPROTEST_PACKAGES=(reprotest disorderfs faketime locales-all sudo mount diffoscope-minimal)
DEBIAN_ROOT_REPROTEST_USER=qorvandstat-reprotest
# Bumped when the way the roots are made changes, so that a cached root made
# the old way is not taken.
DEBIAN_ROOT_FORMAT=1

# The cache directory of the roots: QORSTAT_CACHE_DIR when set, else
# $XDG_CACHE_HOME/qorvandstat, else /var/cache/qorvandstat. Outside the source
# tree, so that every clone of the project shares it.
debian_root_cache_dir() {
  if [ -n "${QORSTAT_CACHE_DIR:-}" ]; then
    echo "$QORSTAT_CACHE_DIR"
  elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    echo "$XDG_CACHE_HOME/qorvandstat"
  else
    echo /var/cache/qorvandstat
  fi
}

# The cached tarball's path of root KIND ($2) of release $1. Its name carries
# a hash of what goes into the root (for a build root, debian/control), so
# that another package list makes another tarball.
debian_root_tarball() {
  local release=$1 kind=$2 key
  key=$({ echo "format $DEBIAN_ROOT_FORMAT suite ${DEBIAN_ROOT_SUITE[$release]} kind $kind"
          case $kind in
            build*) cat "$ROOT/debian/control"; printf '%s\n' "${DEBIAN_ROOT_BUILD_PACKAGES[@]}" ;;&
            cross*) cat "$ROOT/debian/control"; printf '%s\n' "${DEBIAN_ROOT_CROSS_PACKAGES[@]}"
                    [ -z "${DEBIAN_ROOT_SBUILD_CROSS_PACKAGES[$release]:-}" ] ||
                      echo "sbuild ${DEBIAN_ROOT_SBUILD_CROSS_PACKAGES[$release]}" ;;&
            *-reprotest) echo "user $DEBIAN_ROOT_REPROTEST_USER, /etc/mtab"; printf '%s\n' "${DEBIAN_ROOT_REPROTEST_PACKAGES[@]}" ;;
            test) printf '%s\n' "${DEBIAN_ROOT_TEST_PACKAGES[@]}" | sort -u ;;
            host) printf '%s\n' "${DEBIAN_ROOT_HOST_PACKAGES[@]}" | sort -u ;;
            test-arm64) printf '%s\n' "${DEBIAN_ROOT_TEST_ARM64_PACKAGES[@]}" | sort -u ;;
            sbuild) printf '%s\n' "${DEBIAN_ROOT_SBUILD_PACKAGES[@]}" | sort -u ;;
          esac; } | sha256sum | cut -c 1-16)
  echo "$(debian_root_cache_dir)/root-debian$release-$kind-$key.tar"
}

# Prints the "deb" entries of this machine's apt sources, one per line as
# URI SUITE..., from /etc/apt/sources.list, sources.list.d/*.list (one-line
# form) and sources.list.d/*.sources (deb822 form), disabled ones left out.
debian_root_host_sources() {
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

# Prints the mirror lines of a root of suite $1 for mmdebstrap: the suite
# from the URI that serves this machine's own release, and its -updates and
# -security suites where this machine takes its own ones.
# QORSTAT_DEBIAN_MIRROR, when set, is the URI of the archive instead (no
# -security suite then).
debian_root_mirrors() {
  local suite_wanted=$1 codename uri suites archive="" security="" updates=0
  if [ -n "${QORSTAT_DEBIAN_MIRROR:-}" ]; then
    echo "deb $QORSTAT_DEBIAN_MIRROR $suite_wanted main"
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
  done < <(debian_root_host_sources)
  if [ -z "$codename" ] || [ -z "$archive" ]; then
    echo "the apt sources of this machine name no Debian archive for its release (${codename:-unknown});" \
         "set QORSTAT_DEBIAN_MIRROR to the URI of one" >&2
    return 1
  fi
  echo "deb $archive $suite_wanted main"
  [ "$updates" -eq 0 ] || echo "deb $archive $suite_wanted-updates main"
  [ -z "$security" ] || echo "deb $security $suite_wanted-security main"
}

# Makes the cached tarball of root KIND ($2) of release $1 unless it is
# there, and prints its path. Another run making it at the same time is
# waited for; a tarball of the same root made from another package list is
# removed once the new one is made. Call it in a subshell (as
# $(debian_root_ensure_tarball ...)): the lock is held until the subshell ends.
debian_root_ensure_tarball() {
  local release=$1 kind=$2 suite tarball cache lock mirrors=() options=()
  suite=${DEBIAN_ROOT_SUITE[$release]}
  tarball=$(debian_root_tarball "$release" "$kind")
  cache=$(dirname "$tarball")
  mkdir -p "$cache"
  exec {lock}>"$cache/root-debian$release-$kind.lock"
  flock "$lock"
  if [ ! -s "$tarball" ]; then
    ensure_packages mmdebstrap >&2
    local lines
    lines=$(debian_root_mirrors "$suite") || return 1
    mapfile -t mirrors <<<"$lines"
    local start
    start=$(date +%s)
    echo "making the Debian $release $kind root $tarball, once, from: ${mirrors[*]}" \
         "(it is cached for later runs; this takes about a minute)" >&2
    # /etc/hosts names the loopback addresses, as on an installed system.
    # shellcheck disable=SC2016  # $1 is the root, expanded by mmdebstrap's hook
    options=(--customize-hook='printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" > "$1/etc/hosts"')
    case $kind in
      build|cross|build-reprotest|cross-reprotest)
        local build_dep=(apt-get build-dep -y -qq --no-install-recommends)
        if [ "${kind%-reprotest}" = build ]; then
          build_dep+=(-P pkg.qorvandstat.loopback)
          options+=(--include="$(IFS=,; echo "${DEBIAN_ROOT_BUILD_PACKAGES[*]}")")
        else
          options+=("--architectures=amd64,arm64"
                    --include="$(echo "${DEBIAN_ROOT_CROSS_PACKAGES[*]} ${DEBIAN_ROOT_SBUILD_CROSS_PACKAGES[$release]:-}" | xargs | tr ' ' ,)")
          build_dep+=(-a arm64 -P "cross,pkg.qorvandstat.loopback")
        fi
        if [ "$kind" != "${kind%-reprotest}" ]; then
          options+=(--include="$(IFS=,; echo "${DEBIAN_ROOT_REPROTEST_PACKAGES[*]}")"
                    --chrooted-customize-hook="useradd --system --create-home $DEBIAN_ROOT_REPROTEST_USER"
                    --customize-hook='ln -sf ../proc/self/mounts "$1/etc/mtab"')
        fi
        # shellcheck disable=SC2016  # $1 is the root, expanded by mmdebstrap's hook
        options+=(--variant=buildd
                  --customize-hook='mkdir -p "$1/tmp/qorvandstat/debian"'
                  --customize-hook="copy-in $ROOT/debian/control $ROOT/debian/changelog /tmp/qorvandstat/debian"
                  --chrooted-customize-hook="${build_dep[*]} /tmp/qorvandstat >/dev/null"
                  --customize-hook='rm -rf "$1/tmp/qorvandstat"')
        ;;
      test)
        options+=(--variant=apt --include="$(IFS=,; echo "${DEBIAN_ROOT_TEST_PACKAGES[*]}")")
        ;;
      host)
        options+=(--variant=apt --include="$(IFS=,; echo "${DEBIAN_ROOT_HOST_PACKAGES[*]}")")
        ;;
      sbuild)
        options+=(--variant=apt --include="$(IFS=,; echo "${DEBIAN_ROOT_SBUILD_PACKAGES[*]}")")
        ;;
      test-arm64)
        # mmdebstrap checks with arch-test that this machine runs arm64
        # programs (through qemu in binfmt_misc) before it makes the root.
        ensure_packages arch-test >&2
        options+=(--variant=apt --architectures=arm64
                  --include="$(IFS=,; echo "${DEBIAN_ROOT_TEST_ARM64_PACKAGES[*]}")")
        ;;
    esac
    if ! mmdebstrap --mode=root --format=tar --keyring="$DEBIAN_ROOT_KEYRING" --quiet "${options[@]}" \
           "$suite" "$tarball.part" "${mirrors[@]}" >&2; then
      rm -f "$tarball.part"
      echo "mmdebstrap failed to make the Debian $release $kind root" >&2
      return 1
    fi
    mv "$tarball.part" "$tarball"
    echo "made the Debian $release $kind root in $(($(date +%s) - start)) s ($(du -m "$tarball" | cut -f 1) MB)" >&2
    find "$cache" -maxdepth 1 -name "root-debian$release-$kind-*.tar" ! -path "$tarball" -delete
  fi
  echo "$tarball"
}

# Unpacks root KIND ($2) of release $1 into directory $3 (made anew; it must
# not exist yet or be a root unpacked here before), making its tarball first
# when it is not cached.
debian_root_unpack() {
  local dir=$3 tarball
  tarball=$(debian_root_ensure_tarball "$1" "$2") || return 1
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
#   debian_root_enter DIR [--bind DIR]... -- CMD [ARGS...]
debian_root_enter() {
  local root binds=()
  root=$(cd "$1" && pwd) || return 1
  shift
  while [ "${1:-}" = --bind ]; do
    binds+=("$2")
    shift 2
  done
  [ "${1:-}" = -- ] && shift
  [ $# -gt 0 ] || { echo "debian_root_enter: no command" >&2; return 2; }
  # Inside, the old root is let go of by the Essential perl, as a build root
  # has no umount (the mount package is no build dependency): umount2 with
  # MNT_DETACH, system call 166 on x86-64, 39 on arm64. The number is that
  # of the root's own perl (its ELF machine: 62 x86-64, 183 arm64), as an
  # arm64 root's perl runs under qemu, which takes arm64 numbers. Then CMD.
  local umount2 detach machine
  machine=$(od -An -tu2 -j18 -N2 "$root/usr/bin/perl" | tr -d ' ')
  case $machine in
    62) umount2=166 ;;
    183) umount2=39 ;;
    *) echo "debian_root_enter: no umount2 system call number for ELF machine '$machine' of $root/usr/bin/perl" >&2; return 2 ;;
  esac
  # shellcheck disable=SC2016  # perl code
  detach='my ($nr, $old) = splice(@ARGV, 0, 2);
    syscall($nr, $old, 2) == 0 or die "umount $old: $!\n";
    rmdir $old or die "rmdir $old: $!\n";
    exec { $ARGV[0] } @ARGV or die "exec $ARGV[0]: $!\n";'
  # shellcheck disable=SC2016  # expanded by the inner bash
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 cwd=$2 umount2=$3 detach=$4 count=$5
    shift 5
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
    exec perl -e "$detach" "$umount2" "$old" "$@"
  ' debian-root-enter "$root" "$PWD" "$umount2" "$detach" "${#binds[@]}" "${binds[@]}" "$@"
}

# The user that sbuild runs as: the package is built as Debian's build
# daemons build it, by a user without root, in sbuild's unshare mode (the
# build root tarball unpacked in a user namespace of its own, the build run
# by the unprivileged sbuild user inside it, with no network). A system
# account of the project's own, with a range of subordinate user and group
# IDs in /etc/subuid and /etc/subgid, onto which that namespace maps the
# root's users.
DEBIAN_ROOT_BUILD_USER=qorvandstat-build
DEBIAN_ROOT_SUBID_COUNT=65536
# What sbuild's unshare mode needs on this machine, and in an sbuild root:
# sbuild, newuidmap and newgidmap (uidmap) for the user namespace, mount,
# which sets up the chroot in it, and ip (iproute2), which brings up its
# loopback interface; in the root also useradd (passwd) for the build user.
DEBIAN_ROOT_SBUILD_PACKAGES=(sbuild uidmap mount iproute2 passwd)

# debian_root_ensure_build_user: makes the build user where it is missing
# (useradd --system: no login, home /var/lib/qorvandstat-build), and gives
# it a range of DEBIAN_ROOT_SUBID_COUNT subordinate user and group IDs
# where /etc/subuid or /etc/subgid has none for it: the same range in both,
# past every range that either file gives already and past 100000. Needs
# root.
debian_root_ensure_build_user() {
  local user=$DEBIAN_ROOT_BUILD_USER start end
  ensure_packages "${DEBIAN_ROOT_SBUILD_PACKAGES[@]}" >&2
  if ! getent passwd "$user" >/dev/null; then
    useradd --system --user-group --create-home --home-dir "/var/lib/$user" --shell /usr/sbin/nologin \
      --comment "qorvandstat package builds (sbuild)" "$user"
    echo "made the build user $user (useradd --system)" >&2
  fi
  touch /etc/subuid /etc/subgid
  if ! grep -q "^$user:" /etc/subuid || ! grep -q "^$user:" /etc/subgid; then
    start=$(awk -F: 'BEGIN { next_id = 100000 } NF >= 3 && $2 + $3 > next_id { next_id = $2 + $3 } END { print next_id }' \
              /etc/subuid /etc/subgid)
    end=$((start + DEBIAN_ROOT_SUBID_COUNT - 1))
    grep -q "^$user:" /etc/subuid || usermod --add-subuids "$start-$end" "$user"
    grep -q "^$user:" /etc/subgid || usermod --add-subgids "$start-$end" "$user"
    echo "gave the build user $user the subordinate IDs $start-$end (/etc/subuid, /etc/subgid)" >&2
  fi
}

# debian_root_readable_tarball TARBALL DIR: TARBALL where the build user can
# read it, else (a cache under a directory closed to it, as /root/.cache)
# the path of a copy of it in DIR, which the caller gives to that user.
debian_root_readable_tarball() {
  if runuser -u "$DEBIAN_ROOT_BUILD_USER" -- test -r "$1"; then
    echo "$1"
  else
    cp "$1" "$2/chroot.tar"
    echo "$2/chroot.tar"
  fi
}

# debian_root_sbuild [--cross ARCH] RELEASE DSC OUT LOG [SBUILD_OPTION...]:
# builds the binary packages of the source package DSC (the .dsc, and the
# files it names beside it) with sbuild in unshare mode, as the build user,
# in the build root of RELEASE (with --cross, cross-built for ARCH in its
# cross root; its tarball is sbuild's chroot): no apt update,
# upgrade or download (the build dependencies are in the root already), no
# lintian, piuparts or autopkgtest of sbuild's own (the checks run them),
# no network during the build. The build user gets a copy of the source
# package in a directory of its own; the results (.deb files, .buildinfo,
# .changes) go to OUT, sbuild's output to LOG. DEB_BUILD_OPTIONS is the
# caller's (sbuild passes it on). For a release of DEBIAN_ROOT_SBUILD_IN_ROOT,
# that release's sbuild runs, in its sbuild root (unpacked into the work
# directory, the build user added to it with the same IDs and subordinate
# IDs as here, this machine's /sys and the work directory bound into it).
# Needs root.
debian_root_sbuild() {
  local kind=build cross=()
  if [ "${1:-}" = --cross ]; then
    kind=cross
    cross=(--host="$2" --build="$(dpkg --print-architecture)")
    shift 2
  fi
  local release=$1 dsc=$2 out=$3 log=$4 user=$DEBIAN_ROOT_BUILD_USER tarball work file status=0
  shift 4
  debian_root_ensure_build_user
  tarball=$(debian_root_ensure_tarball "$release" "$kind") || return 1
  work=$(mktemp -d)
  chmod 0755 "$work"
  mkdir "$work/source" "$work/build"
  tarball=$(debian_root_readable_tarball "$tarball" "$work")
  cp "$dsc" "$work/source/"
  for file in $(sed -n '/^Files:/,/^[^ ]/{s/^ [0-9a-f]* [0-9]* //p}' "$dsc"); do
    cp "$(dirname "$dsc")/$file" "$work/source/"
  done
  chown -R "$user:" "$work"
  local enter=()
  if [ -n "${DEBIAN_ROOT_SBUILD_IN_ROOT[$release]:-}" ]; then
    local tool=$work/sbuild-root
    debian_root_unpack "$release" sbuild "$tool" || { rm -rf "$work"; return 1; }
    groupadd --root "$tool" --system --gid "$(id -g "$user")" "$user"
    useradd --root "$tool" --system --uid "$(id -u "$user")" --gid "$(id -g "$user")" --create-home \
      --home-dir "/var/lib/$user" "$user"
    grep "^$user:" /etc/subuid >>"$tool/etc/subuid"
    grep "^$user:" /etc/subgid >>"$tool/etc/subgid"
    enter=(debian_root_enter "$tool" --bind /sys --bind "$work" --bind "$(dirname "$tarball")" --)
  fi
  # shellcheck disable=SC2016  # expanded by the inner sh
  (cd "$work/build" &&
     "${enter[@]}" runuser -u "$user" -- env -i HOME="/var/lib/$user" PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
       ${DEB_BUILD_OPTIONS:+DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS"} \
       sbuild --chroot-mode=unshare --chroot="$tarball" --dist="${DEBIAN_ROOT_SUITE[$release]}" \
         --no-apt-update --no-apt-upgrade --no-apt-distupgrade \
         --no-run-lintian --no-run-piuparts --no-run-autopkgtest \
         --build-dir="$work/build" --nolog "${cross[@]}" "$@" "$work/source/$(basename "$dsc")") >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    find "$work/build" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.buildinfo' -o -name '*.changes' \) \
      -exec cp {} "$out/" \;
  else
    tail -n 60 "$log" >&2
    echo "sbuild failed (status $status; the whole log: $log)" >&2
  fi
  rm -rf "$work"
  return "$status"
}

# What piuparts needs on this machine (it runs here, as root, on a copy of
# the base root).
DEBIAN_ROOT_PIUPARTS_PACKAGES=(piuparts)

# debian_root_piuparts_base RELEASE DIR DEB...: the base that piuparts starts
# from: the host root of RELEASE (a minimal host: no ca-certificates, no
# libcurl) unpacked into DIR, whose only apt source is a local copy of the
# Debian packages that DEB... need, fetched from the archive with the
# root's own apt (which verifies them) before piuparts runs without a
# network, at file:/srv/debian. The DEB files must be readable from the
# root (their paths are bound into it).
debian_root_piuparts_base() {
  local release=$1 dir=$2 deb debs=() binds=()
  shift 2
  debian_root_unpack "$release" host "$dir"
  for deb in "$@"; do
    debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")")
    binds+=(--bind "$(cd "$(dirname "$deb")" && pwd)")
  done
  debian_root_enter "$dir" -- apt-get -qq update >/dev/null
  debian_root_enter "$dir" "${binds[@]}" -- env DEBIAN_FRONTEND=noninteractive \
    apt-get -qq -y --download-only --no-install-recommends install "${debs[@]}" >/dev/null
  mkdir -p "$dir/srv/debian"
  find "$dir/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec mv {} "$dir/srv/debian/" \;
  rm -rf "$dir"/var/lib/apt/lists/* "$dir"/var/cache/apt/*.bin
  (cd "$dir/srv/debian" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)
  rm -f "$dir/etc/apt/sources.list" "$dir"/etc/apt/sources.list.d/*
  # Trusted as the copy of what the root's apt fetched and verified just now.
  echo 'deb [trusted=yes] file:/srv/debian ./' >"$dir/etc/apt/sources.list.d/debian-local.list"
}

# debian_root_piuparts BASE LOG PIUPARTS_ARGS...: piuparts on a copy of the
# base root BASE (debian_root_piuparts_base) with the base's own apt
# sources (--keep-sources-list), in private network and mount namespaces:
# nothing is fetched from outside. For an upgrade between distributions,
# each given with -d, piuparts writes each one's sources.list from its
# --mirror and --extra-repo options instead (it refuses
# --keep-sources-list then). Its log goes to LOG; fails with its end.
debian_root_piuparts() {
  local base=$1 log=$2 status=0 arg keep=(--keep-sources-list)
  shift 2
  for arg; do [ "$arg" != -d ] || keep=(); done
  ensure_packages "${DEBIAN_ROOT_PIUPARTS_PACKAGES[@]}" apt-utils >&2
  unshare --net --mount --propagation private -- \
    piuparts --existing-chroot="$base" "${keep[@]}" --no-adequate "$@" >"$log" 2>&1 || status=$?
  grep -E ' (INFO|ERROR): (PASS|FAIL)' "$log" || true
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|FAIL' "$log" | tail -n 20 >&2
    echo "piuparts failed (status $status; the whole log: $log)" >&2
  fi
  return "$status"
}
