# shellcheck shell=bash
# Shared by scripts/repository and tests/repository_check.sh: the signing
# keys of the apt repository and the repository itself, made with reprepro
# from the packages that scripts/package builds. Source scripts/lib/common.sh
# first.
#
# A key is an ed25519 primary key that only certifies, with an ed25519
# subkey that signs; every binding signature (the user ID's self-signature,
# the subkey's binding and the subkey's back-signature) uses SHA-512, as the
# GnuPG home of the key is told to (apt_repository_gpg_conf), since Debian 13's
# apt (sqv) refuses keys bound with SHA-1. The repository's metadata is
# signed with SHA-512 too.

# The suite of each release in the repository, as on Debian's archive.
declare -A APT_REPOSITORY_SUITE=([12]=bookworm [13]=trixie)
APT_REPOSITORY_ARCHITECTURES="amd64 arm64"
APT_REPOSITORY_COMPONENT=main
# How long signed metadata is valid: apt refuses it after that, so the
# repository is signed anew (scripts/repository refresh) well before.
APT_REPOSITORY_VALID_FOR=14d
# The keyring file that publish puts beside dists/ and pool/, and its
# place on a host, which the host's .sources file names in Signed-By.
APT_REPOSITORY_KEYRING_NAME=qorvandstat-archive-keyring.gpg
APT_REPOSITORY_HOST_KEYRING=/etc/apt/keyrings/qorvandstat-archive-keyring.gpg
# The packages that make and sign the repository on this machine.
APT_REPOSITORY_PACKAGES=(reprepro gnupg)

# apt_repository_gpg_conf HOMEDIR: makes HOMEDIR a GnuPG home (mode 0700)
# whose key certifications and signatures use SHA-512 (SHA-384 and SHA-256
# where a key's preferences ask for those), never SHA-1.
apt_repository_gpg_conf() {
  mkdir -p "$1"
  chmod 0700 "$1"
  cat >"$1/gpg.conf" <<'EOF'
personal-digest-preferences SHA512 SHA384 SHA256
cert-digest-algo SHA512
default-preference-list SHA512 SHA384 SHA256 AES256 AES192 AES ZLIB BZIP2 ZIP Uncompressed
weak-digest SHA1
EOF
}

# apt_repository_new_key HOMEDIR NAME EXPIRY [PASSPHRASE_OPTION...]: makes a
# signing key in the GnuPG home HOMEDIR: the certifying primary key and the
# signing subkey, both ed25519, both expiring after EXPIRY (gpg's form:
# 3y, 400d), user ID NAME. gpg asks for the passphrase unless the options
# say otherwise (the checks' throwaway keys: --passphrase ''). Prints the
# primary key's fingerprint.
apt_repository_new_key() {
  local home=$1 name=$2 expiry=$3 fpr
  shift 3
  apt_repository_gpg_conf "$home"
  gpg --homedir "$home" --batch --quiet "$@" --quick-gen-key "$name" ed25519 cert "$expiry" 2>/dev/null
  fpr=$(gpg --homedir "$home" --batch --with-colons --list-secret-keys "=$name" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
  [ -n "$fpr" ] || { echo "gpg made no key for '$name'" >&2; return 1; }
  gpg --homedir "$home" --batch --quiet "$@" --quick-add-key "$fpr" ed25519 sign "$expiry" 2>/dev/null
  echo "$fpr"
}

# apt_repository_public_keys HOMEDIR FINGERPRINT...: the public parts of the
# keys, as the binary keyring file that a host's Signed-By names, on
# standard output (minimal: the keys, user IDs and binding signatures only).
apt_repository_public_keys() {
  local home=$1
  shift
  gpg --homedir "$home" --batch --export --export-options export-minimal "$@"
}

# apt_repository_fingerprints KEYRING: the primary keys' fingerprints in the
# keyring file, one per line, as a host checks them.
apt_repository_fingerprints() {
  local home status=0
  home=$(mktemp -d)
  gpg --homedir "$home" --batch --with-colons --show-keys "$1" 2>/dev/null |
    awk -F: '$1 == "pub" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }' || status=$?
  rm -rf "$home"
  return "$status"
}

# apt_repository_sign HOMEDIR RELEASE INRELEASE RELEASE_GPG FINGERPRINT...:
# signs the Release file with each key (its signing subkey), SHA-512: the
# inline-signed INRELEASE and the detached, armoured RELEASE_GPG (either may
# be empty: not made). More than one key while the keys are rotated.
apt_repository_sign() {
  local home=$1 release=$2 inrelease=$3 detached=$4 users=() fpr
  shift 4
  [ $# -gt 0 ] || { echo "no key to sign $release with" >&2; return 1; }
  for fpr in "$@"; do users+=(--local-user "$fpr"); done
  local gpg=(gpg --homedir "$home" --batch --yes --quiet --digest-algo SHA512 "${users[@]}")
  if [ -n "$inrelease" ]; then
    rm -f "$inrelease"
    "${gpg[@]}" --clearsign --output "$inrelease" "$release"
  fi
  if [ -n "$detached" ]; then
    rm -f "$detached"
    "${gpg[@]}" --armor --detach-sign --output "$detached" "$release"
  fi
}

# apt_repository_distributions SIGN_HOOK: reprepro's conf/distributions, one
# distribution per release, each signed by SIGN_HOOK.
apt_repository_distributions() {
  local hook=$1 release
  for release in $(printf '%s\n' "${!APT_REPOSITORY_SUITE[@]}" | sort -n); do
    cat <<EOF
Origin: qorvand
Label: qorvandstat
Codename: ${APT_REPOSITORY_SUITE[$release]}
Description: qorvandstat for Debian $release (${APT_REPOSITORY_SUITE[$release]})
Architectures: $APT_REPOSITORY_ARCHITECTURES source
Components: $APT_REPOSITORY_COMPONENT
DebIndices: Packages Release . .gz .xz
DscIndices: Sources Release . .gz .xz
ValidFor: $APT_REPOSITORY_VALID_FOR
SignWith: ! $hook

EOF
  done
}

# apt_repository_suite_of_version VERSION: the suite that a build of
# VERSION belongs to (1.0.0-1~deb12u1: bookworm); fails for a version that
# names no release (a loopback build, an unreleased tree).
apt_repository_suite_of_version() {
  local release
  [[ $1 =~ ~deb([0-9]+)u[0-9]+$ ]] || { echo "version $1 names no Debian release (~debNuM)" >&2; return 1; }
  release=${BASH_REMATCH[1]}
  [ -n "${APT_REPOSITORY_SUITE[$release]:-}" ] || { echo "version $1: Debian $release is not supported" >&2; return 1; }
  echo "${APT_REPOSITORY_SUITE[$release]}"
}
