#!/usr/bin/env bash
# The arm64 Debian package, cross-built; run by scripts/package for
# `--arch arm64`. Builds the release configuration with the arm64 toolchain
# in build-release-arm64/, makes qorvandstat_<version>_arm64.deb with CPack
# (dependencies from dpkg-shlibdeps for arm64, stripped with the cross
# binutils), shows its control data and contents, checks with `file` that
# the packaged programs are arm64 ones and runs lintian on it.
#
#   scripts/package --arch arm64                  the package, in build-release-arm64/package/
#   scripts/package --arch arm64 --install-check  also builds a package pointed at the
#                          loopback test collector (build-loopback-arm64-package-check/),
#                          installs it with dpkg -i, runs the installed command once
#                          (through binfmt_misc) and purges it with dpkg -P
# Environment: QORSTAT_ARM64_NO_BINFMT=1 acts as if binfmt_misc were not
# available: the install check is then not run, and says so.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$ROOT/scripts/lib/arm64.sh"
cd "$ROOT"

check=0
case "${1:-}" in
  "") ;;
  --install-check) check=1 ;;
  *) echo "usage: scripts/package --arch arm64 [--install-check]" >&2; exit 2 ;;
esac

ensure_packages "${BASE_PACKAGES[@]}" dpkg-dev lintian gzip
arm64_ensure_toolchain

# dpkg-shlibdeps (run by CPack) finds the libraries by the objects' own ELF
# class; told that the host architecture is arm64, it also reads them with the
# cross objdump and takes arm64 symbols files.
export DEB_HOST_ARCH=arm64

# Builds the package of configuration directory $1 (extra cmake options follow)
# and prints the path of the .deb.
build_package() {
  local dir=$1
  shift
  cmake -S . -B "$dir" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  rm -rf "$dir/package"
  (cd "$dir" && cpack -B package -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=arm64 >/dev/null)
  ls "$dir"/package/qorvandstat_*_arm64.deb
}

# Fails unless every program and library in package $1 is a stripped arm64 one.
check_binaries() {
  local tree
  tree=$(mktemp -d)
  dpkg-deb -x "$1" "$tree"
  local path description bad=0
  while read -r path; do
    description=$(file -b "$path")
    echo "${path#"$tree"}: $description"
    [[ $description == *"ARM aarch64"* && $description == *", stripped"* ]] || bad=1
  done < <(find "$tree" -type f \( -path '*/bin/*' -o -name '*.so*' \) | sort)
  rm -rf "$tree"
  [ "$bad" -eq 0 ] || { echo "the package holds programs that are not stripped arm64 ones" >&2; return 1; }
}

deb=$(build_package build-release-arm64)
echo "== $deb"
dpkg-deb --info "$deb"
echo "== contents"
dpkg-deb --contents "$deb"
echo "== file"
check_binaries "$deb"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || { echo "the package does not depend on libcurl4" >&2; exit 1; }
echo "== lintian"
# lintian warns that it runs as root; only its findings matter here.
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || { echo "lintian reports errors" >&2; exit 1; }

[ "$check" -eq 1 ] || exit 0

[ "$(id -u)" -eq 0 ] || { echo "--install-check needs root (dpkg -i)" >&2; exit 1; }
if [ "${QORSTAT_ARM64_NO_BINFMT:-}" = 1 ] || ! arm64_register_binfmt; then
  echo "== install check NOT run: the installed arm64 command runs only through binfmt_misc, not available here" >&2
  exit 0
fi
# What the installed package needs at run time, of the arm64 architecture.
arm64_ensure_packages libcurl4:arm64 libstdc++6:arm64 libgcc-s1:arm64 libc6:arm64

# The check package speaks to the loopback collector with the test CA and
# keeps its host identifier in the working directory, never in /etc.
pki=$ROOT/build-loopback-arm64-package-check/test-pki
tests/make_test_pki.sh "$pki"
check_deb=$(build_package build-loopback-arm64-package-check -DQORSTAT_COLLECTOR_HOST=localhost \
  -DQORSTAT_CA_FILE="$pki/ca.pem" -DQORSTAT_MACHINE_ID_PATH=etc/machine-id \
  -DQORSTAT_ALLOW_LOOPBACK_INSTALL=ON)

installed_arch() { { dpkg-query -W -f='${Status} ${Architecture}' qorvandstat 2>/dev/null || true; } | sed -n 's/.* installed //p'; }

work=$(mktemp -d)
ours=0
cleanup() {
  # Only the arm64 package this check installed; never one of another architecture.
  if [ "$ours" -eq 1 ] && dpkg-query -W -f='${Architecture}' qorvandstat 2>/dev/null | grep -qx arm64; then
    dpkg -P qorvandstat >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Another check (of the amd64 package, of the same name) may be using dpkg or
# have its package installed right now: wait for both to be over.
echo "== dpkg -i $check_deb"
for attempt in $(seq 120); do
  arch=$(installed_arch)
  if [ -n "$arch" ]; then
    reason="qorvandstat:$arch is installed"
  else
    # From here on an arm64 qorvandstat, even a half-installed one, is this check's.
    ours=1
    out=$(dpkg -i "$check_deb" 2>&1) && break
    grep -qi 'lock' <<<"$out" || { echo "$out" >&2; exit 1; }
    reason="dpkg is locked"
  fi
  [ "$attempt" -lt 120 ] || { echo "$reason still after 10 minutes; giving up" >&2; exit 1; }
  echo "$reason; waiting ($attempt/120)" >&2
  sleep 5
done
[ "$(installed_arch)" = arm64 ] || { echo "dpkg -i did not leave the arm64 package installed" >&2; exit 1; }
dpkg -L qorvandstat | sort > "$work/files"
file -b /usr/bin/qorvandstat | grep -q 'ARM aarch64' || { echo "/usr/bin/qorvandstat is not the arm64 program" >&2; exit 1; }

mkdir -p "$work/run/var/qorstat" "$work/run/etc" "$work/received"
printf 'installed=1&arch=arm64&check=%%\n' > "$work/run/var/qorstat/check.stat"
# shellcheck disable=SC2016  # expanded by the inner bash
QORSTAT_CHECK_DIR=$work tests/netns_run.sh bash -c '
  set -euo pipefail
  cd "$QORSTAT_CHECK_DIR"
  python3 "$0/tests/collector.py" --port 8443 --cert "$1/server.pem" --key "$1/server.key" \
    --record received > collector.out &
  collector=$!
  trap "kill $collector" EXIT
  for _ in $(seq 150); do grep -q ready collector.out && break; sleep 0.1; done
  cd run
  /usr/bin/qorvandstat qorvand var/qorstat/check.stat
  cat var/log/qorvandstat.log
  grep -q "successfully sent on 1 try (code 200)" var/log/qorvandstat.log
  cmp ../received/0001.field.data <(printf "installed=1&arch=arm64&check=%%\n")
  [ ! -e var/qorstat/check.stat ]
' "$ROOT" "$pki"
echo "== the installed arm64 command ran and sent the file"

echo "== dpkg -P qorvandstat"
dpkg -P qorvandstat >/dev/null
ours=0
left=()
while read -r path; do
  [ -f "$path" ] || [ -L "$path" ] && left+=("$path")
done < "$work/files"
if [ ${#left[@]} -gt 0 ]; then
  echo "left behind after purging: ${left[*]}" >&2
  exit 1
fi
echo "== purged, nothing left behind"
