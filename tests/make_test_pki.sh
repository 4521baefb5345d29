#!/usr/bin/env bash
# Creates the throwaway PKI that the loopback HTTPS tests use:
#   ca.pem, ca.key                        test CA that the client trusts
#   server.pem, server.key                leaf for HOST (by default localhost, 127.0.0.1
#                                         and ::1), signed by that CA
#   untrusted-ca.pem                      a second, unrelated CA
#   untrusted-server.pem, untrusted-server.key
#                                         a leaf for the same names signed by it, which a
#                                         client trusting only ca.pem must reject
#   wrong-host-server.pem, wrong-host-server.key
#                                         a leaf signed by ca.pem for another host name
#                                         only (wrong-host.invalid), which a client that
#                                         verifies the name must reject for HOST
#   host                                  the HOST the leaves were made for
# Usage: make_test_pki.sh OUTDIR [HOST]
# Nothing is done when every file exists, is newer than this script, and every
# certificate has a day or more left of its 7 days, and they were made for
# HOST; otherwise all of them are made anew, so a build directory kept for a week never serves expired ones.
# Files are made in a private temporary directory and moved into place under
# a lock, so a concurrent run never sees half-written or mismatched files.
set -euo pipefail

die() {
  echo "make_test_pki.sh: $*" >&2
  exit 1
}

[[ ($# -eq 1 || $# -eq 2) && -n $1 ]] || die "usage: make_test_pki.sh OUTDIR [HOST]"
out=$1
host=${2:-localhost}
[[ $host =~ ^[A-Za-z0-9.-]+$ ]] || die "not a host name: '$host'"
if [[ $host == localhost ]]; then
  server_names="DNS:localhost, IP:127.0.0.1, IP:::1"
else
  server_names="DNS:$host"
fi
script=${BASH_SOURCE[0]}
files=(host ca.key ca.pem server.key server.pem
       untrusted-ca.pem untrusted-server.key untrusted-server.pem
       wrong-host-server.key wrong-host-server.pem)
days=7
# A certificate with less than this left (in seconds) is renewed: a day, more
# than any test run lasts.
min_left=86400

up_to_date() {
  local f
  [[ -s $out/host && $(<"$out/host") == "$host" ]] || return 1
  for f in "${files[@]}"; do
    [[ -s $out/$f && $out/$f -nt $script ]] || return 1
    if [[ $f == *.pem ]]; then
      openssl x509 -noout -checkend "$min_left" -in "$out/$f" >/dev/null 2>&1 || return 1
    fi
  done
}

up_to_date && exit 0

command -v openssl >/dev/null || die "the openssl command was not found"
command -v flock >/dev/null || die "the flock command was not found"
mkdir -p -- "$out" || die "cannot create $out"

exec 9>"$out/.make_test_pki.lock" || die "cannot create the lock file in $out"
flock 9 || die "cannot lock $out/.make_test_pki.lock"
# Another run may have finished while this one waited for the lock.
up_to_date && exit 0

tmp=$(mktemp -d "$out/.pki.XXXXXX") || die "cannot create a temporary directory in $out"
trap 'rm -rf -- "$tmp"' EXIT

# A self-contained configuration so the result does not depend on the
# system's openssl.cnf.
cat >"$tmp/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $server_names
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wrong_host_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong-host.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

log=$tmp/openssl.log

run_openssl() {
  if ! openssl "$@" >"$log" 2>&1; then
    cat "$log" >&2
    die "openssl $1 failed"
  fi
}

# make_ca NAME SUBJECT: writes NAME.key and NAME.pem.
make_ca() {
  run_openssl req -x509 -config "$tmp/openssl.cnf" -extensions ca_ext \
    -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/$1.key" -out "$tmp/$1.pem" -days "$days" -subj "$2" \
    -set_serial "0x$(openssl rand -hex 16)"
}

# make_server NAME CA [EXTENSIONS CN]: writes NAME.key and NAME.pem, signed by
# CA.key; by default for HOST (server_ext).
make_server() {
  local extensions=${3:-server_ext} cn=${4:-$host}
  run_openssl req -new -config "$tmp/openssl.cnf" \
    -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/$1.key" -out "$tmp/$1.csr" -subj "/CN=$cn"
  run_openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/$2.pem" -CAkey "$tmp/$2.key" \
    -set_serial "0x$(openssl rand -hex 16)" -days "$days" \
    -extfile "$tmp/openssl.cnf" -extensions "$extensions" -out "$tmp/$1.pem"
  run_openssl verify -CAfile "$tmp/$2.pem" "$tmp/$1.pem"
}

make_ca ca "/CN=qorvandstat test CA"
make_server server ca
make_ca untrusted-ca "/CN=qorvandstat untrusted test CA"
make_server untrusted-server untrusted-ca
make_server wrong-host-server ca wrong_host_ext wrong-host.invalid

printf '%s\n' "$host" >"$tmp/host"
chmod 0644 "$tmp"/*.pem "$tmp/host"
chmod 0600 "$tmp"/*.key
# Certificates last, and ca.pem among them, so a reader that finds a fresh
# ca.pem finds the rest in place too.
for f in host ca.key server.key untrusted-server.key wrong-host-server.key \
         untrusted-ca.pem untrusted-server.pem wrong-host-server.pem server.pem ca.pem; do
  mv -f -- "$tmp/$f" "$out/$f" || die "cannot move $f into $out"
done
