#!/usr/bin/env bash
# Follows the README's first install word for word on the minimal host root
# of Debian 12 and 13 (no ca-certificates, no curl, no gpg: a server
# installed without recommends), and the key's rotation as such a host sees
# it. Needs root; run after ./scripts/package has built the packages in
# build-package/.
#
# Made for each run and gone after it: throwaway signing keys
# (scripts/repository new-key); the keyring package built with them
# (keyring/build, lintian --pedantic -I of each release on 2027.1): 2027.1 with the
# current key, 2027.2 with the current and the next one, 2027.3 with the
# next one alone; the repository in three states (scripts/repository
# publish): one, the release's qorvandstat and keyring 2027.1, signed by the
# current key; rotate-both, keyring 2027.2 published, signed by both keys;
# rotate-new, keyring 2027.3 published, signed by the next key alone. The
# repository is served by nginx over HTTPS at the README's own address,
# https://packages.qorvand.com/qorvandstat, in a private network namespace
# (tests/netns_run.sh) where the host's /etc/hosts names 127.0.0.1 for
# packages.qorvand.com, with a certificate of a throwaway CA that the host
# trusts as it trusts a public one: the CA is put where ca-certificates'
# postinst takes it (/usr/local/share/ca-certificates), so that it is in the
# trust store once the README has installed ca-certificates, and not before.
# Its mirror, state one copied by the operator's guide's mirror copy (its
# rsync lines as written, docs/repository-operator.md), is served over HTTP
# at 127.0.0.2, to hosts that know no name for the project's host.
# The host's Debian packages (ca-certificates, curl, gpg and what they and
# qorvandstat need) are fetched on this machine with the host's own apt
# before the namespace, and given to it as its Debian source: a local file
# repository signed by a throwaway key. The collector stays unreachable (no
# name or route for it).
#
# Checked on each release: the README's steps between its first-install
# markers, run as they are written with the fingerprint line set to another
# key's, refuse the keyring package and install nothing from the
# repository; run as they are written (only the fingerprint line set to the
# throwaway key's), they install ca-certificates, the keyring package (its key
# checked) and qorvandstat with no apt warning, and leave no GnuPG home
# behind; with repository= set to the mirror's address, on a host that
# knows the mirror alone, the same, and no source configured twice. Every
# step runs with its standard input closed, so that a conffile prompt of
# dpkg fails it. On Debian 12 the guide's move to Debian 13
# (docs/host-administrator.md, between its release-upgrade markers, then
# its upgrade) brings trixie's keyring package, on the mirror's host and
# on a host of the keyring package as it was (2027.0, made here: the
# .sources file a conffile, which the host edited to name the mirror),
# whose edited file stays its one source. On the host of the project's
# address, with the repository signed by the next key alone, a host that
# holds only the current key fails the upgrade command of the
# administrator's guide (between its host-upgrade markers: apt-get update
# --error-on=any) and keeps its packages; with both keys' signatures, that
# command brings the keyring package of both keys; after the cut-over it
# goes on: the keyring package of the next key alone is installed, with no
# warning.
#
# Usage: tests/first_install_check.sh [--release 12|13]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
source "$ROOT/scripts/lib/debian_root.sh"
source "$ROOT/scripts/lib/apt_repository.sh"

die() {
  echo "first_install_check.sh: $*" >&2
  exit 1
}

work=$ROOT/build-package/first-install
served=$work/served
repository_host=packages.qorvand.com
mirror_address=127.0.0.2
mirror_url=http://$mirror_address/qorvandstat
keyring_package=qorvandstat-archive-keyring
host_keyring=/usr/share/keyrings/$keyring_package.pgp

# in_host HOST CMD...: runs CMD in the host root HOST, as root, apt without
# questions.
in_host() {
  local host=$1
  shift
  debian_root_enter "$host" -- env DEBIAN_FRONTEND=noninteractive "$@"
}

# doc_block FILE NAME: the sh code blocks of FILE (a path below the tree)
# between its "<!-- NAME:begin -->" and "<!-- NAME:end -->" markers,
# unindented.
doc_block() {
  awk -v begin="<!-- $2:begin -->" -v end="<!-- $2:end -->" '
    $0 == begin { inside = 1; next }
    $0 == end { inside = 0 }
    inside && /^ *```sh$/ { code = 1; next }
    inside && code && /^ *```$/ { code = 0; next }
    inside && code { sub(/^   /, ""); print }' "$ROOT/$1"
}

# step_in_host HOST SCRIPT: runs the shell code in file SCRIPT in the host
# with sh -e, its standard input closed, so that a dpkg that would ask
# about a conffile fails ("end of file on stdin at conffile prompt"); its
# output in $work/run.out (and shown); returns its status.
step_in_host() {
  local host=$1 status=0
  cp "$2" "$host/root/step.sh"
  in_host "$host" sh -e /root/step.sh </dev/null >"$work/run.out" 2>&1 || status=$?
  rm -f "$host/root/step.sh"
  sed 's/^/    /' "$work/run.out"
  return "$status"
}

# run_in_host HOST LABEL SCRIPT: step_in_host, which must succeed with no
# warning or error of apt in the output, nor a source configured twice.
run_in_host() {
  local host=$1 label=$2 status=0 findings
  step_in_host "$host" "$3" || status=$?
  [ "$status" -eq 0 ] || die "$label: failed (status $status)"
  findings=$(grep -E '^(W|E|Err):|configured multiple times' "$work/run.out" || true)
  [ -z "$findings" ] || die "$label: apt warned: $findings"
}

version_of() { in_host "$1" dpkg-query -W -f='${Version}' "$2" 2>/dev/null || true; }

# keyring_fingerprints HOST: the primary keys' fingerprints in the host's
# keyring file, sorted, on one line.
keyring_fingerprints() { apt_repository_fingerprints "$1$host_keyring" | sort | xargs; }

# check_host RELEASE: the first install and the rotation on the host root of the release.
check_host() {
  local release=$1 suite=${APT_REPOSITORY_SUITE[$1]} host=$work/host-debian$1 label="Debian $1 host"
  local version status=0 upgrade
  version=$(cat "$work/version-debian$release")

  serve one
  # With the fingerprint of another key, step 2 refuses the keyring package
  # and step 3 finds no qorvandstat.
  sed "s/^fingerprints=.*/fingerprints=\"$(cat "$work/fpr-mirror")\"/" "$work/first-install.sh" >"$work/first-install-other.sh"
  echo "== $label: the README's first install, word for word, with the fingerprint of another key"
  step_in_host "$host" "$work/first-install-other.sh" || status=$?
  [ "$status" -ne 0 ] || die "$label: the first install went through with the fingerprint of another key"
  [ -z "$(version_of "$host" $keyring_package)" ] && [ ! -e "$host$host_keyring" ] ||
    die "$label: the keyring package was installed though its key is not the one given"
  [ -z "$(version_of "$host" qorvandstat)" ] || die "$label: qorvandstat was installed from a repository whose key was not checked"
  passed "$label: the README's first install with another key's fingerprint: the keyring package refused, nothing installed from it (status $status)" 1
  status=0

  echo "== $label: the README's first install, word for word"
  run_in_host "$host" "$label, the README's first install" "$work/first-install.sh"
  [ "$(version_of "$host" ca-certificates)" != "" ] || die "$label: ca-certificates is not installed"
  [ "$(version_of "$host" $keyring_package)" = "2027.1~deb${release}u1" ] ||
    die "$label: the keyring package is '$(version_of "$host" $keyring_package)', not 2027.1~deb${release}u1"
  [ "$(version_of "$host" qorvandstat)" = "$version" ] ||
    die "$label: qorvandstat is '$(version_of "$host" qorvandstat)', not $version"
  [ -x "$host/usr/bin/qorvandstat" ] || die "$label: no /usr/bin/qorvandstat"
  [ "$(keyring_fingerprints "$host")" = "$(cat "$work/fpr-old")" ] || die "$label: the host's keyring is not the current key's"
  grep -qx "Suites: $suite" "$host/etc/apt/sources.list.d/qorvandstat.sources" ||
    die "$label: the host's apt source does not name $suite"
  [ ! -e "$host/root/.gnupg" ] || die "$label: the first install left /root/.gnupg"
  ! in_host "$host" getent hosts stat.qorvand.com >/dev/null || die "$label: the collector's name resolves"
  passed "$label: the README's first install on a bare host: ca-certificates, the keyring package (key checked), qorvandstat $version, no warning, no GnuPG home left" 1

  # The host holds the current key alone; the metadata is signed by the next one.
  serve rotate-new
  rm -rf "$host"/var/lib/apt/lists/partial/*
  echo "== $label, the current key alone, metadata signed by the next key: the guide's upgrade"
  step_in_host "$host" "$work/upgrade.sh" || status=$?
  [ "$status" -ne 0 ] || die "$label: apt-get update took metadata signed by a key the host does not hold, or did not fail"
  [ "$(version_of "$host" $keyring_package)" = "2027.1~deb${release}u1" ] || die "$label: the keyring package changed"
  echo "== $label: refused loudly (status $status); $(grep -E "^E:" "$work/run.out" | head -n 1)"
  passed "$label: metadata signed by a key the host does not hold: the guide's upgrade fails (status $status), nothing upgraded" 1

  # The overlap: signed by both; the upgrade brings the keyring of both.
  serve rotate-both
  rm -rf "$host"/var/lib/apt/lists/partial/*
  echo "== $label, metadata signed by both keys: the guide's upgrade"
  run_in_host "$host" "$label, the overlap" "$work/upgrade.sh"
  upgrade=$(version_of "$host" $keyring_package)
  [ "$upgrade" = "2027.2~deb${release}u1" ] || die "$label: the keyring package is $upgrade, not 2027.2~deb${release}u1"
  [ "$(keyring_fingerprints "$host")" = "$(cat "$work/fpr-both")" ] || die "$label: the host's keyring does not hold both keys"
  # The cut-over: signed by the next key alone; the host goes on.
  serve rotate-new
  echo "== $label, metadata signed by the next key alone: the guide's upgrade"
  run_in_host "$host" "$label, after the cut-over" "$work/upgrade.sh"
  upgrade=$(version_of "$host" $keyring_package)
  [ "$upgrade" = "2027.3~deb${release}u1" ] || die "$label: the keyring package is $upgrade, not 2027.3~deb${release}u1"
  [ "$(keyring_fingerprints "$host")" = "$(cat "$work/fpr-new")" ] || die "$label: the host's keyring is not the next key's"
  [ "$(version_of "$host" qorvandstat)" = "$version" ] || die "$label: qorvandstat changed"
  passed "$label: the key's rotation through apt-get upgrade of the keyring package: the next key before the cut-over, updates after it" 1
  rm -rf "$host"
}

# release_move HOST LABEL: the guide's move to Debian 13's suite, then its
# upgrade, on a Debian 12 host: the keyring package becomes trixie's, and
# dpkg asks nothing (standard input closed); qorvandstat, which needs
# Debian 13's libraries, stays.
release_move() {
  local host=$1 label=$2
  echo "== $label: the guide's move to the next Debian release, then its upgrade"
  cat "$work/release-upgrade.sh" "$work/upgrade.sh" >"$work/move.sh"
  run_in_host "$host" "$label, the move to Debian 13" "$work/move.sh"
  [ "$(version_of "$host" $keyring_package)" = "2027.1~deb13u1" ] ||
    die "$label: after the move the keyring package is '$(version_of "$host" $keyring_package)', not 2027.1~deb13u1"
}

# check_mirror_host RELEASE: a host that knows the mirror alone (the
# project's name does not resolve there) installs from it by the README's
# first install, repository= set to the mirror's address; on Debian 12, the
# move to Debian 13's suite. Then a Debian 12 host of the keyring package as
# it was (its .sources file a conffile, which the host edited to name the
# mirror) upgrades it and moves to Debian 13 with no prompt, that file its
# one source of the repository.
check_mirror_host() {
  local release=$1 host=$work/host-debian$1-mirror label="Debian $1 host of the mirror"
  ! in_host "$host" getent hosts $repository_host >/dev/null || die "$label: the project's name resolves"
  sed "s|^repository=.*|repository=$mirror_url|" "$work/first-install.sh" >"$work/first-install-mirror.sh"
  grep -qx "repository=$mirror_url" "$work/first-install-mirror.sh" || die "the README's first install has no repository= line"
  echo "== $label: the README's first install, word for word, repository= the mirror's"
  run_in_host "$host" "$label, the README's first install" "$work/first-install-mirror.sh"
  [ "$(version_of "$host" $keyring_package)" = "2027.1~deb${release}u1" ] ||
    die "$label: the keyring package is '$(version_of "$host" $keyring_package)', not 2027.1~deb${release}u1"
  [ "$(version_of "$host" qorvandstat)" = "$(cat "$work/version-debian$release")" ] ||
    die "$label: qorvandstat is '$(version_of "$host" qorvandstat)'"
  grep -qx "URIs: $mirror_url" "$host/etc/apt/sources.list.d/qorvandstat.sources" || die "$label: the apt source does not name the mirror"
  echo "== $label: the guide's upgrade, the keyring package installed"
  run_in_host "$host" "$label, the guide's upgrade" "$work/upgrade.sh"
  passed "$label: the README's first install from a mirror of dists/ and pool/, made by the operator's guide's copy, alone, and the guide's upgrade: no warning, no source configured twice" 1
  [ "$release" = 12 ] && [[ " ${releases[*]} " == *" 13 "* ]] || { rm -rf "$host"; return 0; }
  release_move "$host" "$label"
  passed "$label: the move to Debian 13: the keyring package upgraded to trixie's, no conffile prompt, no warning" 1
  rm -rf "$host"

  host=$work/host-debian12-old label="Debian 12 host of the keyring package as it was"
  cp "$work/keyring-2027.0.deb" "$host/root/"
  in_host "$host" dpkg -i /root/keyring-2027.0.deb >/dev/null
  rm "$host/root/keyring-2027.0.deb"
  sed -i "s|^URIs: .*|URIs: $mirror_url|" "$host/etc/apt/sources.list.d/qorvandstat.sources"
  echo "== $label, its .sources a conffile edited to name the mirror: the guide's upgrade"
  run_in_host "$host" "$label, the guide's upgrade" "$work/upgrade.sh"
  [ "$(version_of "$host" $keyring_package)" = "2027.1~deb12u1" ] ||
    die "$label: the keyring package is '$(version_of "$host" $keyring_package)', not 2027.1~deb12u1"
  release_move "$host" "$label"
  grep -qx "URIs: $mirror_url" "$host/etc/apt/sources.list.d/qorvandstat.sources" || die "$label: the host's edited source changed"
  [ "$(cd "$host/etc/apt/sources.list.d" && echo *)" = "debian.sources qorvandstat.sources" ] ||
    die "$label: the apt sources are $(cd "$host/etc/apt/sources.list.d" && echo *)"
  passed "$label: its edited .sources conffile kept as the one source of the repository, through the upgrade and the move to Debian 13, with no conffile prompt and no warning" 1
  rm -rf "$host"
}

# serve STATE: the repository state that the hosts see from now on.
serve() { ln -sfn "$1" "$served/current"; }

if [ "${1:-}" = --inside ]; then
  read -r -a releases <<<"$2"
  # The repository's web server, over HTTPS at the repository's own name.
  apt_repository_serve "$work/nginx" 443 "$(cat <<EOF
  server {
    listen 127.0.0.1:443 ssl;
    server_name $repository_host;
    ssl_certificate $work/pki/server.pem;
    ssl_certificate_key $work/pki/server.key;
    location /qorvandstat/ { alias $served/current/; }
  }
  server {
    listen $mirror_address:80;
    location /qorvandstat/ { alias $work/mirror/; }
  }
EOF
)" || die "the web server did not start"
  echo "== the repository served over HTTPS as https://$repository_host/qorvandstat, its mirror as $mirror_url, in a private network namespace"
  # The README's steps, the fingerprint line set to the current key's, and
  # the administrator's guide's upgrade and move to the next release.
  doc_block README.md first-install >"$work/first-install.sh"
  [ "$(grep -c '^fingerprints=' "$work/first-install.sh")" -eq 1 ] ||
    die "the README's first install has no fingerprints= line, or more than one"
  sed -i "s/^fingerprints=.*/fingerprints=\"$(cat "$work/fpr-old")\"/" "$work/first-install.sh"
  doc_block docs/host-administrator.md host-upgrade >"$work/upgrade.sh"
  grep -q 'apt-get' "$work/upgrade.sh" || die "docs/host-administrator.md's host-upgrade block holds no apt-get command"
  doc_block docs/host-administrator.md release-upgrade >"$work/release-upgrade.sh"
  grep -q 'qorvandstat.sources' "$work/release-upgrade.sh" || die "docs/host-administrator.md's release-upgrade block names no qorvandstat.sources"
  for release in "${releases[@]}"; do
    start=$(date +%s)
    check_host "$release"
    check_mirror_host "$release"
    echo "== Debian $release hosts: checked in $(($(date +%s) - start)) s"
  done
  echo "== nginx served $(wc -l <"$work/nginx/access.log") requests"
  exit 0
fi

releases=(12 13)
while [ $# -gt 0 ]; do
  case $1 in
    --release) releases=("${2:-}"); shift 2 || shift ;;
    *) die "usage: tests/first_install_check.sh [--release 12|13]" ;;
  esac
done
[ "$(id -u)" -eq 0 ] || die "needs root (the roots, their mount namespaces, apt and dpkg in them)"
# Installing nginx must not start the machine's nginx service.
ensure_packages --no-services "${APT_REPOSITORY_PACKAGES[@]}" nginx-light apt-utils rsync
start_all=$(date +%s)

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

# The keys: the current (old) and the next (new) one, by the operator's
# guide's procedure, the publishing home holding the signing subkeys alone; and the
# key of the hosts' local Debian source.
publisher=$keys/publisher
apt_repository_gpg_conf "$publisher"
declare -A fpr
for name in old new mirror; do
  fpr[$name]=$("$ROOT/scripts/repository" new-key --gnupghome "$keys/offline-$name" --expire 2d --no-passphrase \
                 "qorvandstat first install check, throwaway key $name")
  gpg --homedir "$keys/offline-$name" --batch --export-secret-subkeys "${fpr[$name]}" |
    gpg --homedir "$publisher" --batch --quiet --import 2>/dev/null
  mkdir -p "$work/keys-$name"
  gpg --homedir "$keys/offline-$name" --batch --armor --export --export-options export-minimal "${fpr[$name]}" \
    >"$work/keys-$name/${fpr[$name]}.asc"
done
mkdir -p "$work/keys-both"
cp "$work/keys-old"/*.asc "$work/keys-new"/*.asc "$work/keys-both/"
echo "${fpr[old]}" >"$work/fpr-old"
echo "${fpr[new]}" >"$work/fpr-new"
echo "${fpr[mirror]}" >"$work/fpr-mirror"
printf '%s\n' "${fpr[old]}" "${fpr[new]}" | sort | xargs >"$work/fpr-both"

# The keyring packages of each release, and lintian on them.
release_options=()
for release in "${releases[@]}"; do release_options+=(--release "$release"); done
step_start=$(date +%s)
"$ROOT/keyring/build" "${release_options[@]}" --out "$work/keyring" --lintian \
  --build 2027.1 "$work/keys-old" --build 2027.2 "$work/keys-both" --build 2027.3 "$work/keys-new"
echo "== the keyring packages built and checked in $(($(date +%s) - step_start)) s"
passed "the keyring package: built for Debian ${releases[*]} in the clean build roots, lintian --pedantic -I without errors or warnings" 1

# The repository states.
changes_of() { echo "$work/keyring/debian$2/${keyring_package}_$1~deb${2}u1_amd64.changes"; }
one=() both=() new=()
for release in "${releases[@]}"; do
  file=$(echo "$ROOT/build-package/debian$release"/qorvandstat_*_amd64.changes)
  [ -e "$file" ] || die "no Debian $release package in build-package/debian$release (./scripts/package builds it)"
  sed -n 's/^Version: //p' "$file" >"$work/version-debian$release"
  one+=("$file" "$(changes_of 2027.1 "$release")")
  both+=("$(changes_of 2027.2 "$release")")
  new+=("$(changes_of 2027.3 "$release")")
done
repo=$work/repository
publish() { "$ROOT/scripts/repository" publish --repository "$repo" --gnupghome "$publisher" "$@"; }
echo "== the repository (scripts/repository publish)"
publish --key "${fpr[old]}" "${one[@]}"
cp -a "$repo/public" "$served/one"
publish --key "${fpr[old]}" --key "${fpr[new]}" "${both[@]}"
cp -a "$repo/public" "$served/rotate-both"
publish --key "${fpr[new]}" "${new[@]}"
cp -a "$repo/public" "$served/rotate-new"
# Each state's files a minute apart in the order made, as files copied up
# at each publish are: apt asks whether a file changed since its copy.
stamp=$(($(date +%s) - 3600))
for state in one rotate-both rotate-new; do
  find "$served/$state" -exec touch -h -d "@$stamp" {} +
  stamp=$((stamp + 60))
done
# The mirror: state one copied by the operator's guide's mirror copy, its
# rsync lines run as they are written into an empty directory.
doc_block docs/repository-operator.md mirror-copy | grep '^rsync ' | sed "s|HOST:/var/www/qorvandstat|$work/mirror|" >"$work/mirror-copy.sh"
[ "$(grep -c "$work/mirror" "$work/mirror-copy.sh")" -eq 3 ] || die "the operator's guide's mirror copy has not 3 rsync lines to HOST:/var/www/qorvandstat"
mkdir -p "$work/mirror"
(cd "$served/one" && sh -e "$work/mirror-copy.sh") || die "the operator's guide's mirror copy failed"
# The Debian 12 keyring package as it was before its apt source became the
# host's own: 2027.0, the keyring of 2027.1 and, as a conffile, the
# .sources file of the repository's address.
if [ -d "$work/keyring/debian12" ]; then
  old=$work/keyring-2027.0
  dpkg-deb -R "$work/keyring/debian12/${keyring_package}_2027.1~deb12u1_all.deb" "$old"
  mkdir -p "$old/etc/apt/sources.list.d"
  printf 'Types: deb\nURIs: https://%s/qorvandstat\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' \
    "$repository_host" "$host_keyring" >"$old/etc/apt/sources.list.d/qorvandstat.sources"
  echo /etc/apt/sources.list.d/qorvandstat.sources >"$old/DEBIAN/conffiles"
  sed -i 's/^Version: .*/Version: 2027.0~deb12u1/' "$old/DEBIAN/control"
  dpkg-deb -b "$old" "$work/keyring-2027.0.deb" >/dev/null
fi

# The web server's certificate, of a throwaway CA.
"$ROOT/tests/make_test_pki.sh" "$work/pki" "$repository_host" >/dev/null

# The hosts: each release's minimal host root, its Debian packages fetched
# here with its own apt (ca-certificates, curl and gpg, and what qorvandstat
# needs) into a local file repository that becomes its Debian source; the
# throwaway CA where ca-certificates takes local CAs from; the repository's
# name in /etc/hosts.
for release in "${releases[@]}"; do
  step_start=$(date +%s)
  host=$work/host-debian$release
  debian_root_unpack "$release" host "$host"
  for package in ca-certificates curl gpg; do
    [ -z "$(version_of "$host" "$package")" ] || die "the Debian $release host root has $package already"
  done
  deb=$(echo "$ROOT/build-package/debian$release"/qorvandstat_*_amd64.deb)
  mkdir -p "$host/build/qorvandstat"
  cp "$deb" "$host/build/qorvandstat/"
  echo "== Debian $release host: its Debian packages, fetched with its own apt"
  in_host "$host" apt-get -qq update >/dev/null
  in_host "$host" apt-get -qq -y --download-only --no-install-recommends install \
    ca-certificates curl gpg "/build/qorvandstat/$(basename "$deb")" >/dev/null
  rm -rf "$host/build"
  mirror=$host/srv/debian
  mkdir -p "$mirror"
  mv "$host"/var/cache/apt/archives/*.deb "$mirror/"
  rm -rf "$host"/var/lib/apt/lists/* "$host"/var/cache/apt/*.bin
  (cd "$mirror" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)
  apt_repository_sign "$publisher" "$mirror/Release" "$mirror/InRelease" "" "${fpr[mirror]}"
  mkdir -p "$host/etc/apt/keyrings"
  apt_repository_public_keys "$publisher" "${fpr[mirror]}" >"$host/etc/apt/keyrings/debian-local.pgp"
  rm -f "$host/etc/apt/sources.list" "$host"/etc/apt/sources.list.d/*
  cat >"$host/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: file:/srv/debian
Suites: ./
Signed-By: /etc/apt/keyrings/debian-local.pgp
EOF
  echo "== Debian $release host: $(find "$mirror" -name '*.deb' | wc -l) Debian packages in its local source"
  mkdir -p "$host/usr/local/share/ca-certificates"
  cp "$work/pki/ca.pem" "$host/usr/local/share/ca-certificates/qorvandstat-test-ca.crt"
  ! grep -rqs force-conf "$host/etc/dpkg" "$host/etc/apt/apt.conf.d" ||
    die "the Debian $release host root tells dpkg to answer conffile prompts itself"
  # The hosts of the mirror, which know no name for the project's host.
  cp -a "$host" "$host-mirror"
  [ "$release" != 12 ] || cp -a "$host" "$work/host-debian12-old"
  printf '127.0.0.1\t%s\n' "$repository_host" >>"$host/etc/hosts"
  echo "== Debian $release host: prepared in $(($(date +%s) - step_start)) s"
done
echo "== prepared in $(($(date +%s) - start_all)) s"

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
"$ROOT/tests/netns_run.sh" "$0" --inside "${releases[*]}"
rm -rf "$work"
echo "== the first install checks took $(($(date +%s) - start_all)) s"
