#!/usr/bin/env bash
# Installs and upgrades qorvandstat from its signed apt repository the way a
# host does, in clean test roots of Debian 12 and 13, and shows apt refusing
# the repository when it is tampered with. Needs root; run after
# ./scripts/package (and ./scripts/package --arch arm64) have built the
# packages in build-package/.
#
# Made for each run and gone after it: throwaway signing keys, made by the
# project's procedure (scripts/repository new-key: ed25519, SHA-512
# bindings, a passphrase from a file), the publishing GnuPG home holding
# only the signing subkey's secret, as the operator's guide says; the repository of
# the built packages (scripts/repository publish, run as from cron: no
# terminal, the passphrase from its file); an upgrade of each release's amd64 package
# (version ~debNu2, its own changelog entry), built from the same source
# package without its tests, and the repository with it published. The
# repository is served by nginx on 127.0.0.1:80 in a private network
# namespace (tests/netns_run.sh), where each host root (the test root of its
# release, its Debian sources taken away) reaches it through a .sources file
# whose Signed-By names the keyring file of the keys (scripts/repository
# public-key), its fingerprints checked first.
#
# Checked on the repository: what is served is dists/ and pool/ alone, what
# mirror tools copy; Suite, Codename and Acquire-By-Hash: yes in
# each Release file, the -dbgsym packages in the debug suites alone; with
# the upgrades published for amd64 alone, the source package and the
# .buildinfo of every published binary package in the pool; the second
# publish renames its files into public/dists/ in the order by-hash/,
# indexes, Release files, InRelease last (traced with strace);
# scripts/repository check passes on it and fails for metadata that expires
# within 7 days, has expired or is signed by another key; a refresh that
# cannot sign fails and changes nothing served; 14 days on, a refresh
# deletes the superseded packages and indexes, and keeps the sources of
# binary packages still published.
#
# Checked on each release (amd64) by piuparts, on the minimal host root
# with a local source of the Debian packages it needs, offline: the upgrade
# build installed and purged, nothing left, and upgraded to from the
# version of the repository as first published (debian_root_piuparts); and
# the upgrade from Debian 12 to 13: Debian 12's build from that repository,
# the root dist-upgraded to trixie with Debian 13's, purged, nothing left.
# Checked on each release (amd64), in the namespace: apt-get update verifies the metadata
# (gpgv on 12, sqv on 13) with no warning or notice, nor any from
# apt-get update --audit on 13; apt-get install qorvandstat installs that
# release's build, which runs once where no collector can be reached
# (tests/production_install.sh); apt's policy shows the suite (a=, n=);
# apt-get update --error-on=any is clean in each state that a mirror passes
# through while it copies the upgrade's publish over the first (made by
# the operator's guide's own rsync lines, run one at a time), and the
# package that the lists name is fetched; the upgrade is published, apt-get
# update && apt-get upgrade installs it and it runs again (that a purge
# leaves nothing is piuparts'); with lists from before the upgrade's publish, apt-get
# install still installs the older build. Before the upgrade is taken, four tampered forms of the repository
# are refused, apt's message shown, the package neither upgraded nor the
# newer version offered: a Packages index changed by one byte, metadata
# signed by another key, metadata past its Valid-Until, the upgrade's .deb
# in the pool replaced by another package. Then the rotation of the key:
# metadata signed by the old and the new key verifies with a host keyring
# that holds the old key alone and with one that holds both; metadata signed
# by the new key alone verifies with the keyring of both. On arm64 (an arm64
# test root under qemu): installed from the repository, the arm64 build of
# the release, run once (usage, exit status 1), purged.
#
# Usage: tests/repository_check.sh [--release 12|13] [--no-arm64]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$ROOT/scripts/lib/debian_root.sh"
source "$ROOT/scripts/lib/apt_repository.sh"
source "$ROOT/scripts/lib/arm64.sh"

die() {
  echo "repository_check.sh: $*" >&2
  exit 1
}

work=$ROOT/build-package/repository
served=$work/served
listen=127.0.0.1:80

# ---------------------------------------------------------------------------
# Inside the network namespace: nginx, and the hosts.
# ---------------------------------------------------------------------------

# serve STATE: the repository state that the hosts see from now on.
serve() { ln -sfn "$1" "$served/current"; }

# in_host HOST CMD...: runs CMD in the host root HOST (the source tree at its path).
in_host() { local host=$1; shift; debian_root_enter "$host" --bind "$ROOT" -- "$@"; }

# apt_in HOST OUT APT-GET-ARGS...: apt-get in the host root, its output in
# the file OUT (and shown); returns apt-get's status.
apt_in() {
  local host=$1 out=$2 status=0
  shift 2
  in_host "$host" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0 "$@" >"$out" 2>&1 || status=$?
  sed 's/^/    /' "$out"
  return "$status"
}

# The lines of apt's output in file $1 that are not progress: errors,
# warnings, notices and audit findings.
apt_findings() { grep -E '^(E|W|N|A|Audit):|^(Error|Warning|Notice)' "$1" || true; }

# update_clean HOST LABEL [--fresh] [--audit]: apt-get update (with
# --audit where given) succeeds and says nothing but progress. --fresh: the
# host's index files are removed first, so that apt fetches and verifies
# the metadata anew (a file that the web server reports unchanged is not
# verified again: a new keyring, or --audit, would prove nothing then).
update_clean() {
  local host=$1 label=$2 out=$work/apt.out findings
  shift 2
  if [ "${1:-}" = --fresh ]; then
    shift
    find "$host/var/lib/apt/lists" -maxdepth 1 -type f ! -name lock -delete
  fi
  echo "== $label: apt-get update $*"
  apt_in "$host" "$out" update "$@" || die "$label: apt-get update $* failed"
  findings=$(apt_findings "$out")
  [ -z "$findings" ] || die "$label: apt-get update $* is not clean: $findings"
}

version_of() { in_host "$1" dpkg-query -W -f='${Version}' qorvandstat 2>/dev/null || true; }
candidate_of() { in_host "$1" apt-cache policy qorvandstat | sed -n 's/^ *Candidate: //p'; }

# refused HOST LABEL WHAT VERSION NEWER: with a tampered repository served,
# apt refuses it: for tampered metadata, apt-get update reports an error or
# warning naming WHAT (the repository's own file name: the stable part of
# apt's message, whose wording and exit status differ between releases) and
# keeps the previous index files, so that NEWER is not offered; for a
# replaced pool file (WHAT "pool"), the metadata is sound and offers NEWER,
# and apt-get upgrade fails naming the .deb. Either way the package stays at
# VERSION.
refused() {
  local host=$1 label=$2 what=$3 version=$4 newer=$5 out=$work/apt.out status=0 message
  # Each form is tried on its own: a file that an earlier refused update
  # left half-fetched would be resumed (an HTTP range) and stand in for the
  # tampered one.
  rm -rf "$host"/var/lib/apt/lists/partial/*
  echo "== $label: apt-get update"
  apt_in "$host" "$out" update || status=$?
  if [ "$what" = pool ]; then
    [ "$status" -eq 0 ] || die "$label: apt-get update failed, though only a pool file was replaced"
    [ "$(candidate_of "$host")" = "$newer" ] || die "$label: the sound metadata does not offer $newer"
    echo "== $label: apt-get upgrade"
    status=0
    apt_in "$host" "$out" -y upgrade || status=$?
    [ "$status" -ne 0 ] || die "$label: apt-get upgrade took a replaced .deb"
    # The URL names the file (its ~ encoded as %7e).
    message=$(grep -E '^E:' "$out" | grep -F "/pool/main/q/qorvandstat/qorvandstat_" | head -n 1 || true)
    [ -n "$message" ] || die "$label: apt's error does not name the pool's .deb"
  else
    message=$({ grep -E '^E:' "$out"; grep -E '^W:' "$out"; } | grep -F "$what" | head -n 1 || true)
    [ -n "$message" ] || die "$label: apt-get update reports no error or warning naming $what"
    [ "$(candidate_of "$host")" = "$version" ] ||
      die "$label: apt offers $(candidate_of "$host") from the refused metadata"
    echo "== $label: apt-get upgrade"
    apt_in "$host" "$out" -y upgrade || die "$label: apt-get upgrade failed"
  fi
  [ "$(version_of "$host")" = "$version" ] || die "$label: the package is now $(version_of "$host"), not $version"
  echo "== $label: refused, qorvandstat stays at $version; apt: $message"
}

# set_keyring HOST KEYRING: the keyring file that the host's Signed-By names.
set_keyring() { install -m 0644 "$2" "$1$APT_REPOSITORY_HOST_KEYRING"; }

# host_setup HOST SUITE KEYRING: the host's apt sources are the repository
# alone: the root's Debian sources and lists go (the namespace reaches no
# archive), the keyring file and the .sources file come, as a host's do.
host_setup() {
  local host=$1 suite=$2 keyring=$3
  rm -f "$host/etc/apt/sources.list" "$host"/etc/apt/sources.list.d/*
  rm -rf "$host"/var/lib/apt/lists/*
  mkdir -p "$host$(dirname "$APT_REPOSITORY_HOST_KEYRING")"
  set_keyring "$host" "$keyring"
  cat >"$host/etc/apt/sources.list.d/qorvandstat.sources" <<EOF
Types: deb
URIs: http://$listen/current
Suites: $suite
Components: $APT_REPOSITORY_COMPONENT
Signed-By: $APT_REPOSITORY_HOST_KEYRING
EOF
}

# purge_check HOST LABEL: purges the package; dpkg no longer knows it and none
# of its files is left. For arm64, where piuparts does not run.
purge_check() {
  local host=$1 label=$2 path left=()
  in_host "$host" dpkg -L qorvandstat | sort >"$work/installed-files"
  apt_in "$host" "$work/apt.out" -y purge qorvandstat >/dev/null || die "$label: apt-get purge failed"
  [ -z "$(in_host "$host" dpkg-query -W -f='${Status}' qorvandstat 2>/dev/null || true)" ] ||
    die "$label: dpkg still knows qorvandstat after the purge"
  while read -r path; do
    { [ -f "$host$path" ] || [ -L "$host$path" ]; } && left+=("$path")
  done <"$work/installed-files"
  [ ${#left[@]} -eq 0 ] || die "$label: left behind after the purge: ${left[*]}"
  echo "== $label: purged: dpkg no longer knows qorvandstat, and none of its files is left"
}

# set_lists HOST FROM: the host's index files are those of the directory
# FROM (as the host kept them), or none (FROM empty: a new host).
set_lists() {
  rm -rf "$1/var/lib/apt/lists"
  if [ -n "$2" ]; then cp -a "$2" "$1/var/lib/apt/lists"; else mkdir -p "$1/var/lib/apt/lists/partial"; fi
}

# sync_check HOST LABEL OLD NEW: the host updates from each state that a
# mirror passes through while it copies state two over state one, and
# then fetches the package that its lists name. In the documented order:
# the pool; the indexes and by-hash/; Release and Release.gpg; InRelease.
# Also a copy that wrote the Release files before the indexes by name (but
# after by-hash/). apt-get update --error-on=any, as the guides give hosts
# that update unattended, must be clean each time. A new host tries each
# state; a host with the lists of state one tries the states whose
# InRelease is new (an unchanged one makes apt fetch nothing).
sync_check() {
  local host=$1 label=$2 old=$3 new=$4 entry state start want
  rm -rf "$work/lists-one"
  cp -a "$host/var/lib/apt/lists" "$work/lists-one"
  for entry in sync-pool:new:old sync-indexes:new:old sync-release:new:old \
               sync-inrelease-first:new:new sync-inrelease-first:one:new; do
    IFS=: read -r state start want <<<"$entry"
    [ "$want" = old ] && want=$old || want=$new
    if [ "$start" = one ]; then set_lists "$host" "$work/lists-one"; else set_lists "$host" ""; fi
    serve "$state"
    update_clean "$host" "$label, mid-sync state $state, $([ "$start" = one ] && echo 'the lists of state one' || echo 'a new host')" --error-on=any
    [ "$(candidate_of "$host")" = "$want" ] || die "$label: in $state apt offers $(candidate_of "$host"), not $want"
    in_host "$host" sh -c 'cd /tmp && apt-get -q download qorvandstat && rm -f qorvandstat_*.deb' >"$work/apt.out" 2>&1 ||
      { cat "$work/apt.out"; die "$label: in $state the package that the lists name cannot be fetched"; }
  done
  set_lists "$host" "$work/lists-one"
  serve one
}

# check_host RELEASE: the whole life of the package on an amd64 host of the release.
check_host() {
  local release=$1 suite=${APT_REPOSITORY_SUITE[$1]} host=$work/host-debian$1 label="Debian $1 host"
  local audit=() old new
  old=$(cat "$work/version-debian$release") new=$(cat "$work/upgrade-version-debian$release")
  debian_root_unpack "$release" test "$host"
  host_setup "$host" "$suite" "$work/keyring-old.gpg"
  # --audit: Debian 13's apt has it (policy warnings ahead of time).
  [ "$release" -lt 13 ] || audit=(--audit)
  serve one
  update_clean "$host" "$label"
  [ ${#audit[@]} -eq 0 ] || update_clean "$host" "$label" --fresh "${audit[@]}"
  passed "$label: apt-get update verifies the signed metadata with no warning$([ ${#audit[@]} -eq 0 ] || echo ', nor from --audit')" 1

  echo "== $label: apt-get install qorvandstat"
  apt_in "$host" "$work/apt.out" -y install qorvandstat || die "$label: apt-get install failed"
  [ "$(version_of "$host")" = "$old" ] || die "$label: installed $(version_of "$host"), not $old"
  [ "$(in_host "$host" dpkg-query -W -f='${Architecture}' qorvandstat)" = amd64 ] || die "$label: not the amd64 package"
  in_host "$host" "$ROOT/tests/production_install.sh" --installed /usr
  passed "$label: apt-get install qorvandstat installs $old, which runs (three failed tries, the file deleted)" 1
  # The Release file names the suite: apt's policy shows it as a= and n=,
  # which pins and unattended-upgrades' origins match.
  in_host "$host" apt-cache policy | grep -qF "a=$suite,n=$suite," ||
    die "$label: apt's policy does not show a=$suite,n=$suite: $(in_host "$host" apt-cache policy)"

  sync_check "$host" "$label" "$old" "$new"
  passed "$label: apt-get update --error-on=any is clean in each state of a mirror's sync, and the package its lists name is fetched" 1

  serve tampered-packages
  # apt names the index by its by-hash/ URL, under binary-amd64/.
  refused "$host" "$label, a Packages index changed by one byte" binary-amd64/ "$old" "$new"
  serve tampered-other-key
  refused "$host" "$label, metadata signed by another key" InRelease "$old" "$new"
  serve tampered-expired
  refused "$host" "$label, metadata past its Valid-Until" InRelease "$old" "$new"
  serve tampered-pool
  refused "$host" "$label, the upgrade's .deb in the pool replaced by another" pool "$old" "$new"
  passed "$label: refused, not upgraded: a Packages index changed by one byte, another key, past Valid-Until, a replaced .deb" 4

  serve two
  update_clean "$host" "$label, the upgrade published"
  echo "== $label: apt-get upgrade"
  apt_in "$host" "$work/apt.out" -y upgrade || die "$label: apt-get upgrade failed"
  [ "$(version_of "$host")" = "$new" ] || die "$label: upgraded to $(version_of "$host"), not $new"
  in_host "$host" "$ROOT/tests/production_install.sh" --installed /usr
  # That nothing of it is left after a purge is piuparts' to check, on the same package (below).
  apt_in "$host" "$work/apt.out" -y purge qorvandstat >/dev/null || die "$label: apt-get purge failed"
  passed "$label: apt-get update && apt-get upgrade installs $new, which runs" 1

  # A host whose lists predate the upgrade's publish still installs the
  # version that they name: the pool keeps it.
  set_lists "$host" "$work/lists-one"
  serve two
  echo "== $label: apt-get install qorvandstat, the lists of state one, state two served"
  apt_in "$host" "$work/apt.out" -y install qorvandstat || die "$label: with lists older than the publish, apt-get install failed"
  [ "$(version_of "$host")" = "$old" ] || die "$label: installed $(version_of "$host"), not $old"
  apt_in "$host" "$work/apt.out" -y purge qorvandstat >/dev/null || die "$label: apt-get purge failed"
  # With the lists of state two, the earlier version is still offered.
  update_clean "$host" "$label, the upgrade published, for the earlier version" --fresh
  echo "== $label: apt-get install qorvandstat=$old"
  apt_in "$host" "$work/apt.out" -y install "qorvandstat=$old" || die "$label: the earlier version $old cannot be installed"
  [ "$(version_of "$host")" = "$old" ] || die "$label: installed $(version_of "$host"), not $old"
  apt_in "$host" "$work/apt.out" -y purge qorvandstat >/dev/null || die "$label: apt-get purge failed"
  passed "$label: with lists that predate the publish of $new, apt-get install still installs $old from the pool; with the new lists, qorvandstat=$old installs" 1

  serve rotate-both
  update_clean "$host" "$label, signed by the old and the new key, the old key's keyring" --fresh "${audit[@]}"
  set_keyring "$host" "$work/keyring-both.gpg"
  update_clean "$host" "$label, signed by the old and the new key, the keyring of both" --fresh "${audit[@]}"
  serve rotate-new
  update_clean "$host" "$label, signed by the new key alone, the keyring of both" --fresh "${audit[@]}"
  passed "$label: key rotation: both keys' signatures verify with the old keyring, the new key's with the keyring of both" 1
  rm -rf "$host"
}

# check_arm64_host RELEASE: installed on an arm64 host of the release (under
# qemu), run once, purged.
check_arm64_host() {
  local release=$1 suite=${APT_REPOSITORY_SUITE[$1]} host=$work/host-debian$1-arm64 label="Debian $1 arm64 host"
  local version usage status=0
  version=$(cat "$work/version-debian$release-arm64")
  debian_root_unpack "$release" test-arm64 "$host"
  host_setup "$host" "$suite" "$work/keyring-old.gpg"
  serve one
  update_clean "$host" "$label"
  [ "$release" -lt 13 ] || update_clean "$host" "$label" --fresh --audit
  echo "== $label: apt-get install qorvandstat"
  apt_in "$host" "$work/apt.out" -y install qorvandstat || die "$label: apt-get install failed"
  [ "$(version_of "$host")" = "$version" ] || die "$label: installed $(version_of "$host"), not $version"
  [ "$(in_host "$host" dpkg-query -W -f='${Architecture}' qorvandstat)" = arm64 ] || die "$label: not the arm64 package"
  usage=$(in_host "$host" /usr/bin/qorvandstat 2>&1) || status=$?
  [ "$status" -eq 1 ] && [[ $usage == Usage:* ]] || die "$label: the installed command did not print its usage (status $status)"
  echo "== $label: the installed command ran under qemu: $(head -n 1 <<<"$usage")"
  purge_check "$host" "$label"
  passed "$label: apt-get update verifies with no warning; apt-get install gives $version (arm64), which runs under qemu; purged" 1
  rm -rf "$host"
}

if [ "${1:-}" = --inside ]; then
  shift
  read -r -a releases <<<"$1"
  read -r -a arm64_releases <<<"${2:-}"
  # The repository's web server: its files as they are, nothing else.
  apt_repository_serve "$work/nginx" 80 "$(cat <<EOF
  server {
    listen $listen;
    root $served;
  }
EOF
)" || die "the web server did not start"
  echo "== the repository served by $(nginx -v 2>&1 | sed 's/^nginx version: //') on http://$listen/ in a private network namespace"
  for release in "${releases[@]}"; do
    start=$(date +%s)
    check_host "$release"
    echo "== Debian $release host: checked in $(($(date +%s) - start)) s"
  done
  for release in "${arm64_releases[@]}"; do
    start=$(date +%s)
    check_arm64_host "$release"
    echo "== Debian $release arm64 host: checked in $(($(date +%s) - start)) s"
  done
  echo "== nginx served $(wc -l <"$work/nginx/access.log") requests"
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: keys, the upgrade builds, the repository and its tampered forms.
# ---------------------------------------------------------------------------

releases=(12 13)
arm64=1
while [ $# -gt 0 ]; do
  case $1 in
    --release) releases=("${2:-}"); shift 2 || shift ;;
    --no-arm64) arm64=0; shift ;;
    *) die "usage: tests/repository_check.sh [--release 12|13] [--no-arm64]" ;;
  esac
done
[ "$(id -u)" -eq 0 ] || die "needs root (the roots, their mount namespaces, apt and dpkg in them)"

# Installing nginx must not start the machine's nginx service.
ensure_packages --no-services "${APT_REPOSITORY_PACKAGES[@]}" nginx-light rsync

rm -rf "$work"
mkdir -p "$work" "$served"
# GnuPG homes under /tmp: gpg-agent's socket paths must stay short.
keys=$(mktemp -d /tmp/qorvandstat-keys.XXXXXX)
cleanup() {
  local home
  for home in "$keys"/*/; do gpgconf --homedir "$home" --kill all 2>/dev/null || true; done
  rm -rf "$keys"
}
trap cleanup EXIT
start_all=$(date +%s)

# The keys, made by the procedure of the operator's guide: in an offline home, then
# the publishing home gets the public keys and the signing subkeys' secret
# parts alone. old is the current key, new the next one (rotation), other
# a key that hosts do not trust.
# The keys have a passphrase, as the operator's guide's keys do; the publishing
# machine has it in a file that only its user reads, and signs from it
# without a terminal, as from cron.
echo "== throwaway signing keys (scripts/repository new-key)"
publisher=$keys/publisher
passphrase_file=$keys/passphrase
apt_repository_gpg_conf "$publisher"
(umask 077 && head -c 24 /dev/urandom | base64 >"$passphrase_file")
declare -A fpr
for name in old new other; do
  fpr[$name]=$("$ROOT/scripts/repository" new-key --gnupghome "$keys/offline-$name" --expire 2d --passphrase-file "$passphrase_file" \
                 "qorvandstat repository check, throwaway key $name")
  gpg --homedir "$keys/offline-$name" --batch --pinentry-mode loopback --passphrase-file "$passphrase_file" \
      --export-secret-subkeys "${fpr[$name]}" |
    gpg --homedir "$publisher" --batch --quiet --import 2>/dev/null
  gpgconf --homedir "$keys/offline-$name" --kill all 2>/dev/null || true
  echo "key $name: ${fpr[$name]}"
done
gpg --homedir "$publisher" --batch --list-secret-keys "${fpr[old]}" | grep -q '^sec#' ||
  die "the publishing home holds the primary key's secret"
# The hosts' keyring files, as the keyring package holds them, checked as
# the first install does: their fingerprints are those of the keys.
"$ROOT/scripts/repository" public-key --gnupghome "$publisher" --key "${fpr[old]}" >"$work/keyring-old.gpg"
"$ROOT/scripts/repository" public-key --gnupghome "$publisher" --key "${fpr[old]}" --key "${fpr[new]}" >"$work/keyring-both.gpg"
[ "$(apt_repository_fingerprints "$work/keyring-old.gpg")" = "${fpr[old]}" ] ||
  die "the keyring file's fingerprint is not the key's"
[ "$(apt_repository_fingerprints "$work/keyring-both.gpg" | sort)" = "$(printf '%s\n' "${fpr[old]}" "${fpr[new]}" | sort)" ] ||
  die "the keyring file of the rotation does not hold both keys"
# Every binding signature of the keys is SHA-512 (digest algorithm 10).
digests=$(gpg --homedir "$keys/offline-old" --list-packets "$work/keyring-both.gpg" 2>/dev/null |
          sed -n 's/^\tdigest algo \([0-9]*\),.*/\1/p' | sort -u)
[ "$digests" = 10 ] || die "the keys' binding signatures use digest algorithms $digests, not SHA-512 alone"
echo "== the keyring files' fingerprints are the keys'; every binding signature is SHA-512"
# The tampered forms below are signed by the same keys.
export APT_REPOSITORY_PASSPHRASE_FILE=$passphrase_file

# The packages: each release's amd64 build (with its source), and the arm64
# builds when they are there.
changes=() arm64_releases=()
# The first of the paths that exists, or nothing.
first() { local path; for path in "$@"; do [ -e "$path" ] && { echo "$path"; return 0; }; done; }
for release in "${releases[@]}"; do
  file=$(first "$ROOT/build-package/debian$release"/qorvandstat_*_amd64.changes)
  [ -n "$file" ] || die "no Debian $release package in build-package/debian$release (./scripts/package builds it)"
  changes+=("$file")
  sed -n 's/^Version: //p' "$file" >"$work/version-debian$release"
  if [ "$arm64" -eq 1 ]; then
    file=$(first "$ROOT/build-package/debian$release-arm64"/qorvandstat_*_arm64.changes)
    [ -n "$file" ] || die "no Debian $release arm64 package in build-package/debian$release-arm64 (./scripts/package --arch arm64)"
    changes+=("$file")
    sed -n 's/^Version: //p' "$file" >"$work/version-debian$release-arm64"
    arm64_releases+=("$release")
  fi
done
[ "$arm64" -eq 0 ] || arm64_register_binfmt || die "the arm64 hosts run arm64 programs, which needs binfmt_misc"

# upgrade_build RELEASE [DIR OLD NAME]: the release's source package
# (version OLD, in DIR; default: the release build) unpacked in a clean
# build root, an entry of its own on top of its changelog (~debNu1 becomes
# ~debNu2), built without its tests; the results in $work/NAME-debianN/
# (default NAME: upgrade), the version in $work/NAME-version-debianN.
upgrade_build() {
  local release=$1 dir=${2:-$ROOT/build-package/debian$1} old=${3:-$(cat "$work/version-debian$1")} name=${4:-upgrade}
  local new root=$work/build-root-debian$1 trailer date start
  [[ $old =~ ^(.*u)([0-9]+)$ ]] || die "version $old has no ~debNuM to count on from"
  new=${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1))
  echo "$new" >"$work/$name-version-debian$release"
  echo "== Debian $release: the upgrade $new, built from the source package of $old without its tests"
  start=$(date +%s)
  debian_root_unpack "$release" build "$root"
  mkdir -p "$root/build/upgrade"
  cp "$dir/qorvandstat_$old.dsc" "$dir/qorvandstat_$old.debian.tar.xz" "$ROOT/build-package/debian$release"/qorvandstat_*.orig.tar.* \
     "$root/build/upgrade/"
  debian_root_enter "$root" -- sh -c "cd /build/upgrade && dpkg-source --no-check -x qorvandstat_$old.dsc src >/dev/null"
  local changelog=$root/build/upgrade/src/debian/changelog
  trailer=$(sed -n '/^ -- /{p;q}' "$changelog")
  date=$(LC_ALL=C date -u -R -d "@$(($(date -d "${trailer##*>  }" +%s) + 86400))")
  { sed -n "1s/([^)]*)/($new)/p" "$changelog"
    printf '\n  * Rebuilt for the repository check, to be published as an upgrade.\n\n'
    printf '%s\n\n' "${trailer%%>  *}>  $date"
    cat "$changelog"; } >"$changelog.new"
  mv "$changelog.new" "$changelog"
  # shellcheck disable=SC2016  # expanded by the inner sh
  debian_root_enter "$root" -- env DEB_BUILD_OPTIONS="nocheck parallel=$JOBS" \
    sh -c 'cd /build/upgrade/src && exec dpkg-buildpackage -us -uc -Pnocheck' >"$work/$name-debian$release.log" 2>&1 ||
    { tail -n 40 "$work/$name-debian$release.log" >&2; die "the $name build of Debian $release failed"; }
  mkdir -p "$work/$name-debian$release"
  cp "$root/build/upgrade"/qorvandstat*_"$new"[._]* "$work/$name-debian$release/"
  rm -rf "$root"
  echo "== Debian $release: the upgrade $new built in $(($(date +%s) - start)) s"
}
for release in "${releases[@]}"; do upgrade_build "$release"; done
# A third version of the first release, for the pool's life past the
# earlier version.
third_release=${releases[0]}
upgrade_build "$third_release" "$work/upgrade-debian$third_release" "$(cat "$work/upgrade-version-debian$third_release")" third

# The repository, and the states that the hosts see (copies of its public
# tree): one, the release builds; two, the upgrades published too; the
# tampered forms of two; two signed by both keys, then by the new one.
repo=$work/repository
# scripts/repository as cron runs it: no terminal (setsid), no standard
# input, the passphrase from its file, no gpg-agent that has it already.
# With publish_trace set (a command and its options), it runs under it, and
# the gpg-agent that signs is started before, outside the trace, which
# would otherwise wait for that daemon to end (it starts with no
# passphrase, as from cron).
publish_trace=()
repository_cron() {
  gpgconf --homedir "$publisher" --kill gpg-agent 2>/dev/null || true
  [ ${#publish_trace[@]} -eq 0 ] || gpgconf --homedir "$publisher" --launch gpg-agent
  env -u APT_REPOSITORY_PASSPHRASE_FILE setsid -w "${publish_trace[@]}" "$ROOT/scripts/repository" "$@" </dev/null
}
publish() { repository_cron "$@" --repository "$repo" --gnupghome "$publisher" --passphrase-file "$passphrase_file"; }

# publish_order_check TRACE: the files that a publish put into public/dists/
# (each renamed into place, as strace's TRACE of its renames shows) came,
# in each suite, in the order that keeps every state in between consistent
# for a host: the indexes under by-hash/, then the indexes by their names,
# then Release and Release.gpg, InRelease last.
publish_order_check() {
  local trace=$1 order
  # The target of each rename that succeeded: the second quoted argument.
  order=$(sed -n 's/^[0-9]* *rename[a-z0-9]*(.*"[^"]*", .*"\([^"]*\)".*) = 0$/\1/p' "$trace" |
    awk -v public="$repo/public/dists/" '
      index($0, public) != 1 { next }
      {
        path = substr($0, length(public) + 1)
        suite = substr(path, 1, index(path, "/") - 1)
        name = substr(path, length(suite) + 2)  # the Release files of the suite itself, not of a component
        rank = path ~ /\/by-hash\// ? 0 : name == "InRelease" ? 3 : (name == "Release" || name == "Release.gpg") ? 2 : 1
        if (rank < last[suite]) { print suite ": " path " after a file of a later kind"; bad = 1 }
        last[suite] = rank; seen[suite, rank] = 1; suites[suite] = 1
      }
      END {
        # An index that the publish left as it was is under by-hash/ already.
        for (s in suites) for (r = 1; r <= 3; r++) if (!seen[s, r]) { print s ": no file of kind " r " renamed into place"; bad = 1 }
        for (s in suites) if (seen[s, 0]) by_hash = 1
        if (!by_hash) { print "no index renamed into by-hash/"; bad = 1 }
        exit bad
      }') || die "the publish did not fill public/ in the order by-hash/, indexes, Release files, InRelease: $order"
}

echo "== the repository (scripts/repository publish)"
publish publish --key "${fpr[old]}" "${changes[@]}"
cp -a "$repo/public" "$served/one"
publish_trace=(strace -f -qq -s 4096 -e "trace=rename,renameat,renameat2" -o "$work/publish.trace")
publish publish --key "${fpr[old]}" "$work"/upgrade-debian*/qorvandstat_*.changes
publish_trace=()
publish_order_check "$work/publish.trace"
echo "== the second publish renamed its files into public/dists/ in the order by-hash/, indexes, Release files, InRelease"
cp -a "$repo/public" "$served/two"
[ "$(cd "$served/two" && echo *)" = "dists pool" ] ||
  die "what is served is $(cd "$served/two" && echo *), not dists/ and pool/ alone, which mirror tools copy"
for release in "${releases[@]}"; do
  suite=${APT_REPOSITORY_SUITE[$release]}
  grep -q '^Valid-Until: ' "$served/two/dists/$suite/Release" || die "$suite's Release has no Valid-Until"
  # A debug suite has none, so that a frozen or snapshot mirror of it stays usable.
  ! grep -q '^Valid-Until: ' "$served/two/dists/$suite$APT_REPOSITORY_DEBUG_SUFFIX/Release" ||
    die "$suite$APT_REPOSITORY_DEBUG_SUFFIX's Release has a Valid-Until"
  for arch in $APT_REPOSITORY_ARCHITECTURES source; do
    grep -q " main/$([ "$arch" = source ] && echo source || echo "binary-$arch")/" "$served/two/dists/$suite/Release" ||
      die "$suite's Release lists no $arch index"
  done
done
passed "the repository: reprepro, suites $(for r in "${releases[@]}"; do printf '%s ' "${APT_REPOSITORY_SUITE[$r]}"; done)(main; $APT_REPOSITORY_ARCHITECTURES, source), InRelease and Release.gpg, Valid-Until on the releases' suites, none on the debug suites; dists/ and pool/ alone served" 1

# Each suite's Release file names it as Suite and Codename and asks for the
# indexes by hash; the -dbgsym packages are in the debug suites alone.
for release in "${releases[@]}"; do
  suite=${APT_REPOSITORY_SUITE[$release]}
  for s in "$suite" "$suite$APT_REPOSITORY_DEBUG_SUFFIX"; do
    r=$served/two/dists/$s/Release
    grep -qx "Suite: $s" "$r" || die "$s's Release does not name $s as Suite"
    grep -qx "Codename: $s" "$r" || die "$s's Release does not name $s as Codename"
    grep -qx 'Acquire-By-Hash: yes' "$r" || die "$s's Release does not ask for the indexes by hash"
  done
  grep -qx 'Package: qorvandstat-dbgsym' "$served/two/dists/$suite$APT_REPOSITORY_DEBUG_SUFFIX/main/binary-amd64/Packages" ||
    die "no qorvandstat-dbgsym in $suite$APT_REPOSITORY_DEBUG_SUFFIX"
  if grep -h '^Package: ' "$served/two/dists/$suite"/main/binary-*/Packages | grep -q -- '-dbgsym$'; then
    die "a -dbgsym package in $suite"
  fi
done
passed "each Release file names its suite (Suite, Codename) and Acquire-By-Hash: yes; the -dbgsym packages are in the debug suites alone" 1

# published_files_check DIR LABEL: for each binary package that a suite of
# the served tree DIR publishes, the pool holds its source package (the
# .dsc and each file it names) and, beside it, its build's .buildinfo.
published_files_check() {
  local dir=$1 label=$2 package version arch source source_version filename pool file missing=()
  while read -r package version arch source source_version filename; do
    pool=$dir/$(dirname "$filename")
    [ -f "$dir/$filename" ] || missing+=("$filename")
    [[ $package == *-dbgsym ]] || [ -f "$pool/${package}_${version#*:}_$arch.buildinfo" ] ||
      missing+=("${package}_${version#*:}_$arch.buildinfo")
    file=$pool/${source}_${source_version#*:}.dsc
    if [ ! -f "$file" ]; then
      missing+=("$(basename "$file") (the source of ${package}_${version}_$arch)")
      continue
    fi
    while read -r name; do
      [ -f "$pool/$name" ] || missing+=("$name (of $(basename "$file"))")
    done < <(sed -n '/^Files:/,/^[^ ]/{s/^ [0-9a-f]* [0-9]* //p}' "$file")
  done < <(cat "$dir"/dists/*/main/binary-*/Packages |
           awk '/^Package: /{p=$2} /^Version: /{v=$2} /^Architecture: /{a=$2} /^Filename: /{f=$2}
                /^Source: /{s=$2; sv=($3 ~ /^\(/) ? substr($3, 2, length($3) - 2) : ""}
                /^$/{ if (p != "") print p, v, a, (s != "" ? s : p), (sv != "" ? sv : v), f; p = v = a = s = sv = f = "" }
                END { if (p != "") print p, v, a, (s != "" ? s : p), (sv != "" ? sv : v), f }')
  [ ${#missing[@]} -eq 0 ] || die "$label: not in the pool: ${missing[*]}"
}
published_files_check "$served/two" "the upgrades published (amd64 alone)"
passed "the upgrades published for amd64 alone: the pool holds the source and the .buildinfo of every published binary package (the arm64 builds' too)" 1

# tamper NAME: a copy of state two to tamper with.
tamper() { cp -a "$served/two" "$served/$1"; echo "$served/$1"; }
# The Packages index of each amd64 suite changed by one byte (the last
# digit of the package's SHA256), in each of its compressed forms too: the
# Release file's hashes no longer match.
for release in "${releases[@]}"; do
  dir=$served/tampered-packages/dists/${APT_REPOSITORY_SUITE[$release]}/main/binary-amd64
  [ -d "$served/tampered-packages" ] || tamper tampered-packages >/dev/null
  cp "$dir/Packages" "$work/Packages.orig"
  awk 'BEGIN { done = 0 } /^SHA256: / && !done { c = substr($0, length($0)); $0 = substr($0, 1, length($0) - 1) (c == "0" ? "1" : "0"); done = 1 } { print }' \
    "$work/Packages.orig" >"$dir/Packages"
  [ "$(cmp -l "$work/Packages.orig" "$dir/Packages" | wc -l)" -eq 1 ] || die "the Packages index changed by more than one byte"
  gzip -9n -c "$dir/Packages" >"$dir/Packages.gz"
  xz -c "$dir/Packages" >"$dir/Packages.xz"
  # Under by-hash/ too, where hosts fetch them: by the hashes that the
  # Release file gives.
  for f in Packages Packages.gz Packages.xz; do
    h=$(apt_repository_release_files "$dir/../../Release" | awk -v p="main/binary-amd64/$f" '$2 == p { print $1 }')
    [ -f "$dir/by-hash/SHA256/$h" ] || die "no $f under by-hash/SHA256/ in state two"
    cp "$dir/$f" "$dir/by-hash/SHA256/$h"
  done
done
# Signed by a key that the hosts do not trust.
dir=$(tamper tampered-other-key)
for release in "${releases[@]}"; do
  d=$dir/dists/${APT_REPOSITORY_SUITE[$release]}
  apt_repository_sign "$publisher" "$d/Release" "$d/InRelease" "$d/Release.gpg" "${fpr[other]}"
done
# Signed by the right key, but valid until two days ago.
dir=$(tamper tampered-expired)
for release in "${releases[@]}"; do
  d=$dir/dists/${APT_REPOSITORY_SUITE[$release]}
  now=$(date +%s)
  sed -i -e "s/^Date: .*/Date: $(LC_ALL=C date -u -d "@$((now - 16 * 86400))" '+%a, %d %b %Y %H:%M:%S UTC')/" \
         -e "s/^Valid-Until: .*/Valid-Until: $(LC_ALL=C date -u -d "@$((now - 2 * 86400))" '+%a, %d %b %Y %H:%M:%S UTC')/" "$d/Release"
  apt_repository_sign "$publisher" "$d/Release" "$d/InRelease" "$d/Release.gpg" "${fpr[old]}"
done
# The upgrade's .deb in the pool replaced by another package: the release build.
dir=$(tamper tampered-pool)
for release in "${releases[@]}"; do
  cp "$ROOT/build-package/debian$release/qorvandstat_$(cat "$work/version-debian$release")_amd64.deb" \
     "$dir/pool/main/q/qorvandstat/qorvandstat_$(cat "$work/upgrade-version-debian$release")_amd64.deb"
done
# The key rotated: signed by the old and the new key, then by the new one alone.
publish refresh --key "${fpr[old]}" --key "${fpr[new]}"
cp -a "$repo/public" "$served/rotate-both"
publish refresh --key "${fpr[new]}"
cp -a "$repo/public" "$served/rotate-new"
# The third version of the first release published (amd64 alone): the
# first stays in the pool, superseded, for 14 days; 14 days on (the times
# of the pool's record and of by-hash/ set back) a refresh deletes it and
# the superseded indexes, and keeps the earlier version (the second) and
# the sources of every binary package still published (the arm64 build of
# the first version: its source is neither current nor earlier now).
publish publish --key "${fpr[new]}" "$work/third-debian$third_release"/qorvandstat_*.changes
first_deb=pool/main/q/qorvandstat/qorvandstat_$(cat "$work/version-debian$third_release")_amd64.deb
[ -f "$repo/public/$first_deb" ] || die "$(basename "$first_deb") left the pool as soon as it was superseded twice"
back=$(($(date +%s) - APT_REPOSITORY_KEEP_SECONDS - 60))
awk -v back="$back" '{ print back, $2 }' "$repo/db/unreferenced" >"$repo/db/unreferenced.new"
mv "$repo/db/unreferenced.new" "$repo/db/unreferenced"
find "$repo/public/dists" -path '*/by-hash/*' -type f -exec touch -d "@$back" {} +
publish refresh --key "${fpr[new]}"
[ ! -e "$repo/public/$first_deb" ] || die "$(basename "$first_deb") is still in the pool, unpublished for 14 days"
grep -qx "Version: $(cat "$work/upgrade-version-debian$third_release")" \
  "$repo/public/dists/${APT_REPOSITORY_SUITE[$third_release]}/main/binary-amd64/Packages" ||
  die "the earlier version is no longer listed beside the third"
[ "$(find "$repo/public/dists" -path '*/by-hash/*' -type f | wc -l)" -lt "$(find "$served/rotate-new/dists" -path '*/by-hash/*' -type f | wc -l)" ] ||
  die "no superseded index was deleted from by-hash/"
published_files_check "$repo/public" "14 days after the upgrades"
"$ROOT/scripts/repository" check --repository "$repo" --keyring "$work/keyring-both.gpg" || die "scripts/repository check fails after the refresh"
passed "a third version published: the first stays in the pool for 14 days, then a refresh deletes it and the superseded indexes; the earlier version and the sources of every published binary package stay" 1
# Each state's files get a time of their own, a minute apart in the order
# made, as files copied up at each publish have: apt asks the web server
# whether a file changed since the copy it has (If-Modified-Since, and
# If-Range when it resumes), and states made within the same second would
# pass for one another.
stamp=$(($(date +%s) - 3600))
for state in one two tampered-packages tampered-other-key tampered-expired tampered-pool rotate-both rotate-new; do
  find "$served/$state" -exec touch -h -d "@$stamp" {} +
  stamp=$((stamp + 60))
done
# The states that a mirror passes through while it copies state two over
# state one (each file with the time of the state it comes from), made by
# the operator's guide's copy itself: its rsync lines, run one at a time as they are
# written, from state two's tree (the publishing machine's public/) into a
# copy of state one (the mirror's HOST:/var/www/qorvandstat). sync-pool,
# after the first: the pool; sync-indexes, after the second: the indexes
# and by-hash/ too; the third ends in state two, byte for byte.
# sync-release: Release and Release.gpg copied, InRelease not yet (a copy
# that does it in that order); sync-inrelease-first: a copy that wrote the
# Release files before the indexes by name, though after by-hash/.
mapfile -t mirror_copy < <(sed -n '/^<!-- mirror-copy:begin -->$/,/^<!-- mirror-copy:end -->$/p' "$ROOT/docs/repository-operator.md" |
                          grep '^rsync ')
[ ${#mirror_copy[@]} -eq 3 ] || die "the operator's guide's mirror copy has ${#mirror_copy[@]} rsync lines, not 3"
mirror=$work/mirror
rm -rf "$mirror"
cp -a "$served/one" "$mirror"
for i in 0 1 2; do
  line=${mirror_copy[$i]//HOST:\/var\/www\/qorvandstat/$mirror}
  [ "$line" != "${mirror_copy[$i]}" ] || die "the operator's guide's mirror copy line names no HOST:/var/www/qorvandstat: $line"
  (cd "$served/two" && eval "$line") || die "the operator's guide's mirror copy line failed: $line"
  case $i in
    0) cp -a "$mirror" "$served/sync-pool" ;;
    1) cp -a "$mirror" "$served/sync-indexes" ;;
    2) diff -r "$mirror" "$served/two" >/dev/null || die "the operator's guide's mirror copy did not end in the state it copies" ;;
  esac
done
rm -rf "$mirror"
s=${APT_REPOSITORY_SUITE[${releases[0]}]}
if ! cmp -s "$served/sync-pool/dists/$s/InRelease" "$served/one/dists/$s/InRelease" ||
   ! cmp -s "$served/sync-pool/pool/main/q/qorvandstat/qorvandstat_$(cat "$work/upgrade-version-debian${releases[0]}")_amd64.deb" \
            "$served/two/pool/main/q/qorvandstat/qorvandstat_$(cat "$work/upgrade-version-debian${releases[0]}")_amd64.deb"; then
  die "sync-pool does not hold state one's InRelease and state two's pool"
fi
if ! cmp -s "$served/sync-indexes/dists/$s/InRelease" "$served/one/dists/$s/InRelease" ||
   ! cmp -s "$served/sync-indexes/dists/$s/main/binary-amd64/Packages" "$served/two/dists/$s/main/binary-amd64/Packages"; then
  die "sync-indexes does not hold state one's InRelease and state two's indexes"
fi
cp -a "$served/sync-indexes" "$served/sync-release"
(cd "$served/two" && cp -a --parents dists/*/Release dists/*/Release.gpg "$served/sync-release/")
cp -a "$served/sync-pool" "$served/sync-inrelease-first"
(cd "$served/two" && find dists -path '*/by-hash/*' -type f -exec cp -a --parents {} "$served/sync-inrelease-first/" \; &&
   cp -a --parents dists/*/InRelease dists/*/Release dists/*/Release.gpg "$served/sync-inrelease-first/")
if ! cmp -s "$served/sync-inrelease-first/dists/$s/InRelease" "$served/two/dists/$s/InRelease" ||
   ! cmp -s "$served/sync-inrelease-first/dists/$s/main/binary-amd64/Packages" "$served/one/dists/$s/main/binary-amd64/Packages"; then
  die "sync-inrelease-first does not hold state two's InRelease and state one's Packages index"
fi

# scripts/repository check, for a monitoring job: it passes on the
# repository, and fails for metadata that expires within 7 days, that has
# expired or that another key signed.
expect_check() {
  local dir=$1 want=$2 label=$3 status=0
  "$ROOT/scripts/repository" check --repository "$dir" --keyring "$work/keyring-both.gpg" >"$work/check.out" 2>&1 || status=$?
  sed 's/^/    /' "$work/check.out"
  if [ "$want" = pass ]; then
    [ "$status" -eq 0 ] || die "scripts/repository check fails on $label"
  else
    [ "$status" -ne 0 ] || die "scripts/repository check passes on $label"
  fi
}
expect_check "$repo" pass "the repository"
dir=$(tamper expiring)
for release in "${releases[@]}"; do
  d=$dir/dists/${APT_REPOSITORY_SUITE[$release]}
  sed -i "s/^Valid-Until: .*/Valid-Until: $(LC_ALL=C date -u -d "@$(($(date +%s) + 6 * 86400))" '+%a, %d %b %Y %H:%M:%S UTC')/" "$d/Release"
  apt_repository_sign "$publisher" "$d/Release" "$d/InRelease" "$d/Release.gpg" "${fpr[old]}"
done
expect_check "$served/expiring" fail "metadata valid for 6 more days"
expect_check "$served/tampered-expired" fail "expired metadata"
expect_check "$served/tampered-other-key" fail "metadata signed by another key"
# A refresh that cannot sign (no passphrase, no terminal) fails, and
# leaves what is served as it was.
find "$repo/public" -type f -exec sha256sum {} + | sort >"$work/public.before"
gpgconf --homedir "$publisher" --kill gpg-agent 2>/dev/null || true
if env -u APT_REPOSITORY_PASSPHRASE_FILE setsid -w "$ROOT/scripts/repository" refresh --repository "$repo" \
     --gnupghome "$publisher" --key "${fpr[old]}" </dev/null >"$work/refresh.out" 2>&1; then
  die "a refresh signed without the passphrase"
fi
sed 's/^/    /' "$work/refresh.out"
find "$repo/public" -type f -exec sha256sum {} + | sort | cmp -s - "$work/public.before" ||
  die "a refresh that failed changed what is served"
passed "scripts/repository check: passes on the repository, fails for metadata valid for 6 more days, expired, or signed by another key; a refresh that cannot sign exits non-zero and changes nothing served" 1

# No secret key material in what is served.
if grep -rlE 'PRIVATE KEY|BEGIN PGP PRIVATE' "$served" >/dev/null; then die "secret key material in the served repository"; fi

# piuparts on each release's minimal host root, against the repository as
# it was first published (state one, a file: source that the base's apt
# verifies with the keyring file, its path bound in): the upgrade build
# installed without recommends and purged, nothing left; then the
# published version installed from the repository and upgraded to it. The
# Debian packages they need are fetched beforehand (debian_root_piuparts_base);
# piuparts itself runs without a network.
for release in "${releases[@]}"; do
  suite=${APT_REPOSITORY_SUITE[$release]}
  base=$work/piuparts-debian$release
  upgrade_deb=$(echo "$work/upgrade-debian$release"/qorvandstat_*_amd64.deb)
  echo "== Debian $release: piuparts, $(cat "$work/version-debian$release") from the published repository upgraded to $(cat "$work/upgrade-version-debian$release")"
  debian_root_piuparts_base "$release" "$base" "$upgrade_deb"
  install -D -m 0644 "$work/keyring-old.gpg" "$base$APT_REPOSITORY_HOST_KEYRING"
  echo "deb [signed-by=$APT_REPOSITORY_HOST_KEYRING] file:$served/one $suite $APT_REPOSITORY_COMPONENT" \
    >"$base/etc/apt/sources.list.d/qorvandstat.list"
  debian_root_piuparts "$base" "$work/piuparts-debian$release.log" --distribution="$suite" --bindmount="$served/one" \
    "$upgrade_deb" || die "piuparts failed on Debian $release"
  grep -q 'PASS: Installation, upgrade and purging tests' "$work/piuparts-debian$release.log" ||
    die "piuparts did not test the upgrade from the published version on Debian $release"
  rm -rf "$base"
  passed "Debian $release: piuparts on a minimal host root: $(cat "$work/upgrade-version-debian$release") installed and purged, nothing left; upgraded to from $(cat "$work/version-debian$release") of the published repository" 1
done

# piuparts' upgrade from Debian 12 to 13, on Debian 12's minimal host root:
# Debian 12's build installed from the repository as first published, the
# root dist-upgraded to trixie, which brings Debian 13's build from the
# repository, Debian 13's .deb installed over it, purged, nothing left.
# piuparts writes each release's sources.list itself, a line a --mirror for
# the release's own suite: the archive's from a local mirror (no -updates or
# -security suite, which would need lines of their own), then the
# repository's. The local mirror holds the archive's own InRelease and
# Packages.xz of each suite, which piuparts' apt verifies with the root's
# Debian keys, and in its pool what piuparts installs, fetched beforehand
# by the apt of a copy of the root (which verifies them): the dist-upgrade
# to trixie without the package (piuparts' reference run); bookworm's own
# dist-upgrade, which piuparts runs first, the base's packages, which it
# puts back before it compares the runs, the package installed from
# bookworm; the dist-upgrade to trixie with the package.
if [ " ${releases[*]} " = " 12 13 " ]; then
  from=${APT_REPOSITORY_SUITE[12]} to=${APT_REPOSITORY_SUITE[13]}
  old=$(cat "$work/version-debian12") new=$(cat "$work/version-debian13")
  base=$work/piuparts-distupgrade mirror=$work/piuparts-mirror copy=$work/piuparts-fetch
  log=$work/piuparts-distupgrade.log
  echo "== piuparts: $old from the published repository on Debian 12, dist-upgraded to Debian 13 and $new"
  start=$(date +%s)
  debian_root_unpack 12 host "$base"
  rm -f "$base/etc/apt/sources.list" "$base"/etc/apt/sources.list.d/*
  # piuparts' lines take no options, so no Signed-By: apt trusts the repository's key for every source.
  install -D -m 0644 "$work/keyring-old.gpg" "$base/etc/apt/trusted.gpg.d/qorvandstat.gpg"
  echo 'Acquire::Languages "none";' >"$base/etc/apt/apt.conf.d/99no-translations"
  cp -a "$base" "$copy"
  # Packages.xz kept as fetched: the archive's bytes, which its InRelease
  # names. No recommends, as piuparts installs none.
  fetch=(env DEBIAN_FRONTEND=noninteractive apt-get -qq -y -o Acquire::GzipIndexes=true
         -o Acquire::IndexTargets::deb::Packages::KeepCompressedAs=xz -o APT::Install-Recommends=0)
  in_copy() { debian_root_enter "$copy" --bind "$served/one" -- "$@"; }
  for suite in "$to" "$from" "$to"; do
    lines=$(debian_root_mirrors "$suite")
    printf '%s\ndeb file:%s %s %s\n' "${lines%%$'\n'*}" "$served/one" "$suite" "$APT_REPOSITORY_COMPONENT" \
      >"$copy/etc/apt/sources.list"
    in_copy "${fetch[@]}" update >/dev/null
    if [ "$suite" = "$from" ]; then
      in_copy "${fetch[@]}" dist-upgrade >/dev/null
      # shellcheck disable=SC2046,SC2016  # a word a package; dpkg-query's format
      in_copy "${fetch[@]}" --download-only --reinstall install $(in_copy dpkg-query -W -f='${binary:Package}\n') >/dev/null
      in_copy "${fetch[@]}" install qorvandstat >/dev/null
    else
      in_copy "${fetch[@]}" --download-only dist-upgrade >/dev/null
    fi
    # shellcheck disable=SC2016  # apt's format
    index=$(in_copy apt-get indextargets --format '$(FILENAME)' 'Identifier: Packages' 'Origin: Debian' "Codename: $suite")
    [ -n "$index" ] && [ -z "${index##*_Packages.xz}" ] || die "apt kept no Packages.xz of Debian's $suite: $index"
    install -D -m 0644 "$copy$index" "$mirror/dists/$suite/main/binary-amd64/Packages.xz"
    install -m 0644 "$copy${index%_main_binary-amd64_Packages.xz}_InRelease" "$mirror/dists/$suite/InRelease"
  done
  # Each package fetched from the archive, at the pool path that its index
  # names (apt's cache names it PACKAGE_VERSION_ARCH.deb, the version's : as %3a).
  ls "$copy/var/cache/apt/archives" >"$work/fetched"
  xzcat "$mirror"/dists/*/main/binary-amd64/Packages.xz |
    awk 'NR == FNR { fetched[$0]; next }
         /^Package: /{p=$2} /^Version: /{v=$2} /^Architecture: /{a=$2} /^Filename: /{f=$2}
         /^$/ { sub(/:/, "%3a", v); if ((p "_" v "_" a ".deb") in fetched) print p "_" v "_" a ".deb", f }' "$work/fetched" - |
    sort -u | while read -r name path; do install -D -m 0644 "$copy/var/cache/apt/archives/$name" "$mirror/$path"; done
  rm -rf "$copy"
  echo "== the local mirror: $(find "$mirror/pool" -name '*.deb' | wc -l) packages of $from and $to, fetched in $(($(date +%s) - start)) s"
  # bookworm stays listed in trixie (--extra-repo; in bookworm apt warns of
  # it twice): the dist-upgrade with the package removes a package of the
  # base that the one without it keeps (libgnutls30, which libgnutls30t64
  # breaks), and piuparts puts it back before it compares the runs.
  # /var/cache/debconf/tmp.ci/ is left by Debian 13's debconf, which
  # Debian 13's piuparts ignores, and this machine's, Debian 12's, does not.
  debian_root_piuparts "$base" "$log" -d "$from" -d "$to" --mirror="file:$mirror main" \
    --mirror="file:$served/one $APT_REPOSITORY_COMPONENT" --extra-repo="deb file:$mirror $from main" \
    --ignore=/var/cache/debconf/tmp.ci/ --bindmount="$mirror" --bindmount="$served/one" \
    "$ROOT/build-package/debian13/qorvandstat_${new}_amd64.deb" || die "piuparts failed on the upgrade from Debian 12 to 13"
  grep -q 'PASS: Upgrading between Debian distributions' "$log" ||
    die "piuparts did not test the upgrade from Debian 12 to 13"
  grep -qF "Setting up qorvandstat ($old)" "$log" || die "piuparts did not install $old on Debian 12"
  # The output of the dist-upgrade to trixie with the package: piuparts'
  # second dist-upgrade after it starts over from bookworm.
  awk '/starting over from source distro/ { run = 1 }
       run && /Starting command:/ { upgrade = /dist-upgrade/ && ++n == 2 }
       upgrade' "$log" >"$work/piuparts-distupgrade.out"
  grep -qE '^ *Unpacking base-files \(13[^)]*\) over \(12' "$work/piuparts-distupgrade.out" ||
    die "piuparts did not dist-upgrade Debian 12 to 13 with the package"
  grep -qF "Unpacking qorvandstat ($new) over ($old)" "$work/piuparts-distupgrade.out" ||
    die "piuparts' dist-upgrade did not upgrade $old to $new"
  rm -rf "$base" "$mirror"
  passed "piuparts on Debian 12's minimal host root: $old from the published repository, dist-upgraded to Debian 13 with $new from it, purged, nothing left (in $(($(date +%s) - start)) s)" 1
fi

# The hosts' roots, made before the namespace (which reaches no archive)
# when they are not cached yet.
for release in "${releases[@]}"; do (debian_root_ensure_tarball "$release" test >/dev/null); done
for release in "${arm64_releases[@]}"; do (debian_root_ensure_tarball "$release" test-arm64 >/dev/null); done
echo "== prepared in $(($(date +%s) - start_all)) s"

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
"$ROOT/tests/netns_run.sh" "$0" --inside "${releases[*]}" "${arm64_releases[*]}"
rm -rf "$work"
echo "== the repository checks took $(($(date +%s) - start_all)) s"
