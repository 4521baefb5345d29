#!/usr/bin/env bash
# Checks that make_test_pki.sh renews its certificates before they run out: in
# a scratch directory it makes a PKI, puts in place of one certificate a
# certificate with little time left, runs the script again and looks whether
# the set was made anew. A certificate with less than a day left is replaced,
# whichever it is; one with two days left is kept.
# Usage: make_test_pki_test.sh MAKE_TEST_PKI_SCRIPT
set -euo pipefail

die() {
  echo "make_test_pki_test.sh: $*" >&2
  exit 1
}

[[ $# -eq 1 ]] || die "usage: make_test_pki_test.sh MAKE_TEST_PKI_SCRIPT"
make_pki=$1
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

certificates=(ca.pem server.pem untrusted-ca.pem untrusted-server.pem wrong-host-server.pem)

# Each case: the certificate replaced, the days of validity of its stand-in
# (counted from now), and whether the script must make the set anew.
cases=(
  "server.pem            1 renewed"
  "ca.pem                1 renewed"
  "wrong-host-server.pem 1 renewed"
  "untrusted-server.pem  2 kept"
)

for row in "${cases[@]}"; do
  read -r file days expect <<<"$row"
  out=$work/$file-$days
  "$make_pki" "$out" || die "[$row] the first run failed"

  # The stand-in: a self-signed certificate valid for DAYS days from now,
  # newer than the script like the file it replaces. With one day it has less
  # than a day left as soon as it exists.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/stand-in.key" -out "$work/stand-in.pem" -days "$days" \
    -subj "/CN=stand-in" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; die "[$row] openssl req failed"; }
  cp -- "$work/stand-in.pem" "$out/$file"

  "$make_pki" "$out" || die "[$row] the second run failed"

  case $expect in
    renewed)
      ! cmp -s -- "$work/stand-in.pem" "$out/$file" ||
        die "[$row] $file has less than a day left and was not made anew"
      for cert in "${certificates[@]}"; do
        openssl x509 -noout -checkend 86400 -in "$out/$cert" >/dev/null ||
          die "[$row] after the renewal $cert has less than a day left"
      done
      # Made anew as one set: the leaves verify against the new CAs.
      for pair in ca.pem:server.pem ca.pem:wrong-host-server.pem untrusted-ca.pem:untrusted-server.pem; do
        openssl verify -CAfile "$out/${pair%%:*}" "$out/${pair##*:}" >/dev/null 2>&1 ||
          die "[$row] after the renewal ${pair##*:} is not signed by ${pair%%:*}"
      done
      ;;
    kept)
      cmp -s -- "$work/stand-in.pem" "$out/$file" ||
        die "[$row] $file has two days left and was made anew all the same"
      ;;
  esac
  echo "[$row] ok"
done
