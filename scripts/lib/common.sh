# Shared by the scripts: the project root, and installation of what the build
# and the tests need on a Debian machine.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# The Debian packages the build, the tests and the demo use.
BASE_PACKAGES=(cmake make g++ pkg-config libcurl4-openssl-dev libgtest-dev python3 openssl
               util-linux iproute2 binutils ca-certificates)

# Installs those of the given Debian packages that are missing. While apt or
# dpkg is busy with another process (another script installing at the same
# moment), waits and tries again.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local attempt err
  for attempt in $(seq 60); do
    if err=$( { "${sudo[@]}" apt-get update -qq &&
                DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
                  "${missing[@]}" >/dev/null; } 2>&1); then
      return 0
    fi
    echo "$err" >&2
    grep -qi 'lock' <<<"$err" || return 1
    echo "apt or dpkg is locked by another process; trying again in 10 s ($attempt/60)" >&2
    sleep 10
  done
  return 1
}
