#!/usr/bin/env bash
# Runs CMD ARGS... in a private network namespace whose only interface is
# loopback, brought up. The tests' collector listens on a fixed port, so this
# keeps parallel test runs (and anything else on the machine) from clashing,
# and no test traffic can leave the machine. As root a network namespace is
# enough; otherwise a user namespace mapping the caller to root comes with it.
# The exit status is CMD's. Where no namespace can be made (a build in
# sbuild's chroot) but this process's own network is loopback alone, brought
# up (sbuild's private network), CMD runs in it, one such run at a time (a
# lock file), as they share the port there. Otherwise, when the namespace
# cannot be made, it says so and exits 125 instead of running CMD outside it.
# Usage: netns_run.sh CMD [ARGS...]
set -u

die() {
  echo "netns_run.sh: $*" >&2
  exit 125
}

[[ $# -ge 1 ]] || die "usage: netns_run.sh CMD [ARGS...]"
command -v unshare >/dev/null || die "the unshare command (util-linux) was not found"

ip_cmd=$(command -v ip || true)
for candidate in /usr/sbin/ip /sbin/ip; do
  [[ -n $ip_cmd ]] && break
  [[ -x $candidate ]] && ip_cmd=$candidate
done
[[ -n $ip_cmd ]] || die "the ip command (iproute2) was not found"

if [[ $(id -u) -eq 0 ]]; then
  flags=(--net)
else
  flags=(--user --map-root-user --net)
fi

# Probe first, so a failure to make the namespace is told apart from CMD's
# own exit status.
if ! probe=$(unshare "${flags[@]}" -- "$ip_cmd" link set lo up 2>&1); then
  links=$("$ip_cmd" -o link show 2>/dev/null)
  if [[ $links != *$'\n'* && $links == *": lo: <LOOPBACK,UP,"* ]]; then
    exec flock "${TMPDIR:-/tmp}/qorvandstat-netns-run.lock" "$@"
  fi
  die "cannot create a private network namespace with loopback up" \
      "(unshare ${flags[*]}): ${probe:-unknown error}"
fi

# shellcheck disable=SC2016  # expanded by the inner sh
exec unshare "${flags[@]}" -- sh -c '
  "$1" link set lo up || { echo "netns_run.sh: cannot bring up loopback" >&2; exit 125; }
  shift
  exec "$@"' sh "$ip_cmd" "$@"
