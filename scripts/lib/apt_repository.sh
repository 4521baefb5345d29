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

# The suite of each release in the repository, as on Debian's archive
# (each Release file names it as Suite and as Codename), and the suite of
# its debug symbol packages (the -dbgsym packages), apart from the rest as
# in Debian's debug archive: bookworm-debug.
declare -A APT_REPOSITORY_SUITE=([12]=bookworm [13]=trixie)
APT_REPOSITORY_DEBUG_SUFFIX=-debug
APT_REPOSITORY_ARCHITECTURES="amd64 arm64"
APT_REPOSITORY_COMPONENT=main
# How long the signed metadata of each release's suite is valid: apt
# refuses it after that, so the repository is signed anew
# (scripts/repository refresh) well before: weekly, so that one failed
# refresh leaves a week to mend it. These suites carry the package's fixes
# and nothing else does (as Debian's security suite, which has a
# Valid-Until of 7 days, while its stable suites have none): a mirror or a
# man in the middle that goes on serving old metadata would keep a fix
# from hosts unseen, for 14 days at most. The debug suites carry no fix
# that a host runs, and have no Valid-Until: a frozen or snapshot mirror of
# them stays usable.
APT_REPOSITORY_VALID_FOR=14d
APT_REPOSITORY_VALID_SECONDS=$((14 * 86400))
# How long a file that the metadata no longer names (a superseded package,
# its source, an old index under by-hash/) stays on the server: as long as
# metadata that named it is valid, so that a host whose lists predate a
# publish still fetches what they name.
APT_REPOSITORY_KEEP_SECONDS=$APT_REPOSITORY_VALID_SECONDS
# The least time that the served metadata must stay valid, below which
# scripts/repository check fails: a week, one missed weekly refresh.
APT_REPOSITORY_WARN_SECONDS=$((7 * 86400))
# The keyring file of the checks' hosts, which their .sources files name in
# Signed-By.
APT_REPOSITORY_HOST_KEYRING=/etc/apt/keyrings/qorvandstat-archive-keyring.gpg
# The packages that make and sign the repository on this machine (gpgv and
# sqv, from gnupg, verify it as hosts do).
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
# be empty: not made). More than one key while the keys are rotated. Where
# APT_REPOSITORY_PASSPHRASE_FILE names a file, gpg takes the keys'
# passphrase from it (no terminal, no pinentry: from cron); else the keys
# have none or gpg-agent has it.
apt_repository_sign() {
  local home=$1 release=$2 inrelease=$3 detached=$4 users=() fpr passphrase=()
  shift 4
  [ $# -gt 0 ] || { echo "no key to sign $release with" >&2; return 1; }
  for fpr in "$@"; do users+=(--local-user "$fpr"); done
  [ -z "${APT_REPOSITORY_PASSPHRASE_FILE:-}" ] ||
    passphrase=(--pinentry-mode loopback --passphrase-file "$APT_REPOSITORY_PASSPHRASE_FILE")
  local gpg=(gpg --homedir "$home" --batch --yes --quiet "${passphrase[@]}" --digest-algo SHA512 "${users[@]}")
  if [ -n "$inrelease" ]; then
    rm -f "$inrelease"
    "${gpg[@]}" --clearsign --output "$inrelease" "$release" </dev/null
  fi
  if [ -n "$detached" ]; then
    rm -f "$detached"
    "${gpg[@]}" --armor --detach-sign --output "$detached" "$release" </dev/null
  fi
}

# apt_repository_suites: every suite of the repository, one per line: each
# release's suite and its debug suite.
apt_repository_suites() {
  local release
  for release in $(printf '%s\n' "${!APT_REPOSITORY_SUITE[@]}" | sort -n); do
    echo "${APT_REPOSITORY_SUITE[$release]}"
    echo "${APT_REPOSITORY_SUITE[$release]}$APT_REPOSITORY_DEBUG_SUFFIX"
  done
}

# apt_repository_distributions [SIGN_HOOK]: reprepro's conf/distributions,
# one distribution per release and one for its debug symbol packages. Each
# names its suite as Suite and as Codename (apt's a= and n=, which pins and
# unattended-upgrades' origins match). Tracking keeps a source package's
# files in the pool while any binary package built from it is published
# (an amd64-only upload leaves the arm64 binaries' source in place), and
# puts each build's .buildinfo beside its packages. reprepro writes the
# Release files unsigned, as scripts/repository adds by-hash/ and signs
# them itself; SIGN_HOOK, where given, makes reprepro sign them instead.
apt_repository_distributions() {
  local hook=${1:-} release suite sign=""
  [ -z "$hook" ] || sign="SignWith: ! $hook"
  for release in $(printf '%s\n' "${!APT_REPOSITORY_SUITE[@]}" | sort -n); do
    suite=${APT_REPOSITORY_SUITE[$release]}
    cat <<EOF
Origin: qorvand
Label: qorvandstat
Suite: $suite
Codename: $suite
Description: qorvandstat for Debian $release ($suite)
Architectures: $APT_REPOSITORY_ARCHITECTURES source
Components: $APT_REPOSITORY_COMPONENT
DebIndices: Packages Release . .gz .xz
DscIndices: Sources Release . .gz .xz
ValidFor: $APT_REPOSITORY_VALID_FOR
Tracking: minimal keepsources includebuildinfos
$sign

Origin: qorvand
Label: qorvandstat-debug
Suite: $suite$APT_REPOSITORY_DEBUG_SUFFIX
Codename: $suite$APT_REPOSITORY_DEBUG_SUFFIX
Description: qorvandstat for Debian $release ($suite), debug symbols
Architectures: $APT_REPOSITORY_ARCHITECTURES
Components: $APT_REPOSITORY_COMPONENT
DebIndices: Packages Release . .gz .xz
$sign

EOF
  done
}

# apt_repository_release_files RELEASE [ALGORITHM]: the files that the
# Release file lists in its section of ALGORITHM (SHA256, SHA512; default
# SHA256), one "HASH PATH" per line.
apt_repository_release_files() {
  awk -v section="${2:-SHA256}:" '/^[^ ]/ { in_section = ($1 == section); next } in_section && NF == 3 { print $1, $3 }' "$1"
}

# apt_repository_stage_suite STAGED SIGNED HOMEDIR FINGERPRINT...: from the
# suite directory STAGED that reprepro exported (unsigned), the suite's
# Release, InRelease and Release.gpg in the directory SIGNED: the Release
# file with Acquire-By-Hash: yes (hosts fetch each index by its hash, from
# by-hash/, so that a host that reads a Release file while the indexes are
# being replaced still gets the ones it names), signed. Nothing served is
# touched: a signing that fails leaves the repository as it was.
apt_repository_stage_suite() {
  local staged=$1 signed=$2 home=$3
  shift 3
  mkdir -p "$signed"
  awk '!done && /^(MD5Sum|SHA1|SHA256|SHA512):/ { print "Acquire-By-Hash: yes"; done = 1 } { print }' \
    "$staged/Release" >"$signed/Release"
  apt_repository_sign "$home" "$signed/Release" "$signed/InRelease" "$signed/Release.gpg" "$@"
}

# apt_repository_install_suite STAGED SIGNED SERVED: puts a staged suite
# into the served suite directory SERVED in the order that keeps every
# state in between consistent for a host: first each index under by-hash/
# (by each of its SHA256 and SHA512 hashes that the Release file gives:
# apt asks by the strongest), then the indexes by their names, then the Release
# files, InRelease last. Each file is written under a temporary name and
# renamed. Files under by-hash/ that the new Release file does not name
# stay for APT_REPOSITORY_KEEP_SECONDS after the last Release file that
# named them (their time is renewed while one does).
apt_repository_install_suite() {
  local staged=$1 signed=$2 served=$3 hash path algo dir
  mkdir -p "$served"
  for algo in SHA256 SHA512; do
    while read -r hash path; do
      [ -f "$staged/$path" ] || continue
      dir=$served/$(dirname "$path")/by-hash/$algo
      mkdir -p "$dir"
      if [ ! -f "$dir/$hash" ]; then
        cp "$staged/$path" "$dir/.$hash.new"
        mv "$dir/.$hash.new" "$dir/$hash"
      fi
      touch "$dir/$hash"
    done < <(apt_repository_release_files "$signed/Release" "$algo")
  done
  while read -r hash path; do
    [ -f "$staged/$path" ] || continue
    mkdir -p "$served/$(dirname "$path")"
    cp -p "$staged/$path" "$served/$path.new"
    mv "$served/$path.new" "$served/$path"
  done < <(apt_repository_release_files "$signed/Release")
  for path in Release Release.gpg InRelease; do
    cp "$signed/$path" "$served/$path.new"
    mv "$served/$path.new" "$served/$path"
  done
  find "$served" -path '*/by-hash/*' -type f ! -newermt "@$(($(date +%s) - APT_REPOSITORY_KEEP_SECONDS))" -delete
}

# apt_repository_check_suite SUITEDIR KEYRING: the served suite in SUITEDIR
# as a host sees it: its InRelease verifies with the keys of KEYRING, its
# Valid-Until is more than APT_REPOSITORY_WARN_SECONDS away (a release's
# suite; a debug suite has none), and each index that it lists is under
# by-hash/ with its hash. Says what is wrong, and fails.
apt_repository_check_suite() {
  local dir=$1 keyring=$2 home release until left hash path status=0 debug=0
  [[ $dir != *"$APT_REPOSITORY_DEBUG_SUFFIX" ]] || debug=1
  home=$(mktemp -d)
  release=$home/Release
  if ! gpgv --homedir "$home" --keyring "$keyring" --output "$release" "$dir/InRelease" >"$home/gpgv.out" 2>&1; then
    echo "$dir/InRelease: no valid signature by the keyring's keys: $(grep -E 'BAD|No public key|Can.t check|expired' "$home/gpgv.out" | head -n 1)"
    rm -rf "$home"
    return 1
  fi
  until=$(sed -n 's/^Valid-Until: //p' "$release")
  if [ "$debug" -eq 1 ]; then
    [ -z "$until" ] || { echo "$dir/InRelease: a debug suite with a Valid-Until ($until)"; status=1; }
  elif [ -z "$until" ]; then
    echo "$dir/InRelease: no Valid-Until"
    status=1
  else
    left=$(($(date -d "$until" +%s) - $(date +%s)))
    if [ "$left" -lt "$APT_REPOSITORY_WARN_SECONDS" ]; then
      echo "$dir/InRelease: valid until $until, $((left / 86400)) days from now (less than $((APT_REPOSITORY_WARN_SECONDS / 86400))): refresh it"
      status=1
    fi
  fi
  while read -r hash path; do
    [ -f "$dir/$(dirname "$path")/by-hash/SHA256/$hash" ] || [ ! -e "$dir/$path" ] ||
      { echo "$dir/$path: not under by-hash/SHA256/ by the hash that InRelease gives"; status=1; }
  done < <(apt_repository_release_files "$release")
  rm -rf "$home"
  return "$status"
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

# apt_repository_prune BASEDIR REPREPRO...: deletes from the pool the files
# that no suite has named for APT_REPOSITORY_KEEP_SECONDS. reprepro keeps
# the files that an upload supersedes (keepunreferencedfiles), and
# BASEDIR/db/unreferenced records since when each has been unreferenced:
# hosts whose lists predate an upload fetch from the pool what those lists
# name until the lists expire.
apt_repository_prune() {
  local base=$1 record=$1/db/unreferenced now
  shift
  now=$(date +%s)
  touch "$record"
  # Those that an earlier version kept in a suite names are not unreferenced.
  apt_repository_earlier_files "$base/db/earlier" | sort -u >"$record.earlier"
  "$@" dumpunreferenced | sort -u | comm -23 - "$record.earlier" >"$record.now"
  # The files unreferenced now, each with the time it was first seen so.
  awk -v now="$now" 'FILENAME == ARGV[1] { since[$2] = $1; next } { print (($1 in since) ? since[$1] : now), $1 }' \
    "$record" "$record.now" >"$record.new"
  awk -v now="$now" -v keep="$APT_REPOSITORY_KEEP_SECONDS" 'now - $1 >= keep { print $2 }' "$record.new" >"$record.delete"
  if [ -s "$record.delete" ]; then
    sed 's/^/deleted from the pool, unreferenced for long enough: /' "$record.delete"
    "$@" deleteifunreferenced <"$record.delete"
  fi
  awk -v now="$now" -v keep="$APT_REPOSITORY_KEEP_SECONDS" 'now - $1 < keep' "$record.new" >"$record"
  rm -f "$record.now" "$record.new" "$record.delete" "$record.earlier"
}

# apt_repository_index_files SUITEDIR: the uncompressed indexes of a suite
# directory (main/binary-amd64/Packages, main/source/Sources), relative.
apt_repository_index_files() {
  (cd "$1" && find . -path ./by-hash -prune -o -type f \( -name Packages -o -name Sources \) -print | sed 's|^\./||' | sort)
}

# apt_repository_keep_earlier BEFORE STAGED EARLIER: reprepro keeps one
# version of a package in each suite; the version that an upload replaced
# stays listed beside the new one, so that a host can go back to it. For
# each index of the suite that reprepro exported (STAGED), the entries of
# that index before the upload (in BEFORE) whose package now has another
# version become the package's earlier version, in the same index under
# EARLIER (replacing the one kept there before); an earlier version kept
# before stays while its package's version is unchanged.
apt_repository_keep_earlier() {
  local before=$1 staged=$2 earlier=$3 index
  while read -r index; do
    mkdir -p "$earlier/$(dirname "$index")"
    touch "$earlier/$index"
    [ -f "$before/$index" ] || touch "$earlier/$index.none"
    awk -v RS= -v ORS='\n\n' '
      function field(stanza, name,   line) {
        if (!match(stanza, "(^|\n)" name ": [^\n]*")) return ""
        line = substr(stanza, RSTART, RLENGTH); sub(/^\n/, "", line); sub(/^[^:]*: /, "", line); return line
      }
      FILENAME == ARGV[1] { now[field($0, "Package")] = field($0, "Version"); next }
      { p = field($0, "Package"); if ((p in now) && field($0, "Version") != now[p]) kept[p] = $0 }
      END { for (p in kept) print kept[p] }' \
      "$staged/$index" "$earlier/$index" "$([ -f "$before/$index" ] && echo "$before/$index" || echo "$earlier/$index.none")" \
      >"$earlier/$index.new"
    mv "$earlier/$index.new" "$earlier/$index"
    rm -f "$earlier/$index.none"
  done < <(apt_repository_index_files "$staged")
}

# apt_repository_merge_suite STAGED EARLIER MERGED: the suite directory
# MERGED: the one that reprepro exported (STAGED), each index with the
# earlier versions of EARLIER added (and compressed anew), and the Release
# file's sizes and hashes made anew for the files that changed.
apt_repository_merge_suite() {
  local staged=$1 earlier=$2 merged=$3 index file changed=$3.changed
  rm -rf "$merged"
  mkdir -p "$merged"
  (cd "$staged" && tar -cf - --exclude=./by-hash .) | tar -xf - -C "$merged"
  : >"$changed"
  while read -r index; do
    [ -s "$earlier/$index" ] || continue
    cat "$earlier/$index" >>"$merged/$index"
    [ ! -f "$merged/$index.gz" ] || gzip -9n -c "$merged/$index" >"$merged/$index.gz"
    [ ! -f "$merged/$index.xz" ] || xz -c "$merged/$index" >"$merged/$index.xz"
    for file in "$index" "$index.gz" "$index.xz"; do
      [ -f "$merged/$file" ] || continue
      printf '%s %s %s %s %s\n' "$file" "$(stat -c %s "$merged/$file")" "$(md5sum <"$merged/$file" | cut -d' ' -f1)" \
        "$(sha1sum <"$merged/$file" | cut -d' ' -f1)" "$(sha256sum <"$merged/$file" | cut -d' ' -f1)" >>"$changed"
    done
  done < <(apt_repository_index_files "$staged")
  awk 'FILENAME == ARGV[1] { size[$1] = $2; sum["MD5Sum:", $1] = $3; sum["SHA1:", $1] = $4; sum["SHA256:", $1] = $5; next }
       /^[^ ]/ { section = $1; print; next }
       NF == 3 && ($3 in size) && ((section, $3) in sum) { printf " %s %d %s\n", sum[section, $3], size[$3], $3; next }
       { print }' "$changed" "$staged/Release" >"$merged/Release"
  rm -f "$changed"
}

# apt_repository_earlier_files EARLIER: the pool files that the earlier
# versions kept in EARLIER name (binary packages, their .buildinfo, the
# files of source packages), one per line, which the pool keeps.
apt_repository_earlier_files() {
  local earlier=$1
  [ -d "$earlier" ] || return 0
  find "$earlier" -type f -name Packages -exec cat {} + |
    awk 'function out() { if (f != "") { print f; d = f; sub(/\/[^\/]*$/, "", d); print d "/" (s != "" ? s : p) "_" v "_" a ".buildinfo" } }
         /^Package: /{p=$2} /^Source: /{s=$2} /^Version: /{v=$2; sub(/^[0-9]+:/, "", v)} /^Architecture: /{a=$2} /^Filename: /{f=$2}
         /^$/{ out(); p = s = v = a = f = "" }
         END { out() }'
  find "$earlier" -type f -name Sources -exec cat {} + |
    awk '/^Directory: /{d=$2} /^[^ ]/{infiles = ($1 == "Files:"); next} infiles && NF == 3 { n++; f[n] = $3 }
         /^$/{ for (i = 1; i <= n; i++) print d "/" f[i]; n = 0 }
         END { for (i = 1; i <= n; i++) print d "/" f[i] }'
}

# apt_repository_serve DIR PORT SERVER: the checks' web server. Starts nginx
# in the background with its configuration, logs and temporary files in DIR
# and the server block SERVER, stops it when the shell exits, and waits until
# it listens on 127.0.0.1:PORT; fails with its error log when it does not.
# Workers run as root, as the served tree lies wherever the checkout is.
apt_repository_serve() {
  local dir=$1 port=$2 server=$3 pid
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
$server
}
EOF
  nginx -e "$dir/error.log" -c "$dir/nginx.conf" &
  pid=$!
  # shellcheck disable=SC2064  # the pid of this server, now
  trap "kill $pid 2>/dev/null || true" EXIT
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start: $(cat "$dir/error.log")" >&2
  return 1
}
