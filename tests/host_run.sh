#!/usr/bin/env bash
# Runs an installed production command the way a host runs it, against the
# project's test collector, and checks all that the run does. It works in
# private network and mount namespaces, with a scratch /etc (a tmpfs) that
# holds what the command reads there: a hosts file that resolves the
# collector's name, stat.qorvand.com, to 127.0.0.1; the host identifier file
# with an identifier made here; the loader's cache; and the system trust
# store as a host has it, made by update-ca-certificates from the
# certificates of the ca-certificates package that the machine's
# /etc/ca-certificates.conf selects, a throwaway CA that an administrator
# adds (in /usr/local/share/ca-certificates) and a second throwaway CA among
# the package's certificates (in /usr/share/ca-certificates, a copy mounted
# over it), first selected and then deselected with "!" in
# /etc/ca-certificates.conf: the CA bundle
# /etc/ssl/certs/ca-certificates.crt and the hashed directory
# /etc/ssl/certs. The collector (tests/collector.py) listens on
# 127.0.0.1:8443 with a certificate for stat.qorvand.com of the CA that a
# run names.
#
# Run 1 meets a collector of the added CA and sends a file of odd bytes
# (every byte value, the form's own separators among them): the collector
# must receive one POST of /qorvand whose form holds hostid, manager and data
# in this order, with the host identifier, the panel name and the file's
# bytes; the log must hold the run's records and no other; the file must be
# deleted, and the sweep must remove the stale *.stat and qor*.raw files and
# keep the fresh ones and every other name. The shorter runs that follow
# each send a small file and check whether it got through on the first try
# or met three tries refused in the handshake with no request (the file
# deleted either way):
#   - the added CA with the bundle moved away: sent, so the command finds
#     the issuer by its hash in the directory, not in the bundle;
#   - a CA that the trust store does not hold: refused;
#   - the second CA while selected: sent; once deselected: refused;
#   - a host whose /etc/ssl/certs holds the bundle alone, copied in by hand
#     with no hash links: the added CA sent, by the bundle; the one never
#     held and the deselected one refused.
#
# The first check that fails ends the script at once, with its reason and
# status 1: the collector ended and waited for, the scratch directory
# removed, the namespaces gone with the script.
#
# Nothing leaves the machine: the network namespace has loopback alone. The
# machine's own /etc/machine-id is neither read nor written.
# Needs root (the mount namespace, the scratch /etc); where the namespaces
# cannot be made (a plain chroot) it says so and exits 77.
# Usage: host_run.sh PREFIX    (the command is PREFIX/bin/qorvandstat, e.g. /usr)
set -euo pipefail

die() {
  echo "host_run.sh: $*" >&2
  exit 1
}

collector_host=stat.qorvand.com
trust_store=/etc/ssl/certs/ca-certificates.crt
certs_conf=/etc/ca-certificates.conf

if [[ ${1:-} != --inside ]]; then
  [[ $# -eq 1 ]] || die "usage: host_run.sh PREFIX"
  command=$1/bin/qorvandstat
  [[ -x $command ]] || die "no command $command"
  [[ $(id -u) -eq 0 ]] || die "needs root (a mount namespace with a scratch /etc)"
  # A host installed without recommends has the trust store too: the
  # package depends on ca-certificates.
  [[ -s $trust_store && -s $certs_conf ]] ||
    die "the trust store $trust_store or $certs_conf is missing (ca-certificates is not installed)"
  command -v update-ca-certificates >/dev/null || die "update-ca-certificates is missing"
  if ! unshare --net --mount --propagation private true 2>/dev/null; then
    echo "host_run.sh: SKIP: cannot make private network and mount namespaces here (a plain chroot?)"
    exit 77
  fi
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  # The throwaway PKIs (make_test_pki.sh): in pki/, the CA that the
  # administrator adds (ca.pem) and one that the trust store never holds
  # (untrusted-ca.pem); in deselected/, the CA that is deselected (ca.pem);
  # and from each a certificate for the collector's name.
  "$here/make_test_pki.sh" "$work/pki" "$collector_host" >/dev/null
  "$here/make_test_pki.sh" "$work/deselected" "$collector_host" >/dev/null
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  "$here/netns_run.sh" unshare --mount --propagation private -- \
    "$here/host_run.sh" --inside "$work" "$command" "$here/collector.py"
  exit 0
fi

# Inside the namespaces.
work=$2
command=$3
collector_py=$4
pki=$work/pki

# The scratch /etc.
cp /etc/ld.so.cache "$work/ld.so.cache" 2>/dev/null || true
cp "$certs_conf" "$work/ca-certificates.conf"
mount -t tmpfs -o mode=0755 tmpfs /etc
[[ ! -e $work/ld.so.cache ]] || cp "$work/ld.so.cache" /etc/
printf 'hosts: files\n' >/etc/nsswitch.conf
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$collector_host" >/etc/hosts

# The trust store, made the Debian way. The package's certificates with the
# deselected CA among them, in a copy mounted over theirs; the
# administrator's directory in a tmpfs over /usr/local/share, which every
# Debian system has.
sources=$work/ca-certificates
cp -a /usr/share/ca-certificates "$sources"
mkdir "$sources/qorstat-test"
cp "$work/deselected/ca.pem" "$sources/qorstat-test/deselected.crt"
mount --bind "$sources" /usr/share/ca-certificates
mount -t tmpfs -o mode=0755 tmpfs /usr/local/share
mkdir /usr/local/share/ca-certificates
cp "$pki/ca.pem" /usr/local/share/ca-certificates/qorstat-test.crt
{ cat "$work/ca-certificates.conf"; echo qorstat-test/deselected.crt; } >"$certs_conf"
mkdir -p /etc/ssl/certs
update_trust_store() {
  update-ca-certificates >>"$work/update-ca-certificates.log" 2>&1 ||
    die "update-ca-certificates failed: $(cat "$work/update-ca-certificates.log")"
}
update_trust_store
echo "ok: the trust store made by update-ca-certificates: $(grep -c 'BEGIN CERTIFICATE' "$trust_store")" \
     "certificates in the bundle, $(find /etc/ssl/certs -maxdepth 1 -type l -name '????????.?' | wc -l) hash links"
host_id=$(openssl rand -hex 16)
printf '%s\n' "$host_id" >/etc/machine-id
chmod 0444 /etc/machine-id

# start_collector NAME CA: the test collector with the certificate of CA
# (added: pki/ca.pem; untrusted: pki/untrusted-ca.pem; deselected:
# deselected/ca.pem), recording into $work/NAME.received. It returns once
# the collector listens, and fails as soon as the collector ends before
# that, or after a minute (a collector in an emulator starts slowly). The
# wait reads its output with the shell's own read, so that it starts no
# program on each turn.
collector=
start_collector() {
  local leaf line status=0 deadline=$((SECONDS + 60))
  case $2 in
    added) leaf=$pki/server ;;
    untrusted) leaf=$pki/untrusted-server ;;
    deselected) leaf=$work/deselected/server ;;
    *) die "no CA $2" ;;
  esac
  mkdir "$work/$1.received"
  : >"$work/$1.out"  # there to be read before the collector's shell opens it
  python3 "$collector_py" --port 8443 --cert "$leaf.pem" --key "$leaf.key" \
    --record "$work/$1.received" >"$work/$1.out" 2>"$work/$1.err" &
  collector=$!
  until IFS= read -r line <"$work/$1.out" && [[ $line == ready ]]; do
    if ! kill -0 "$collector" 2>/dev/null; then
      wait "$collector" || status=$?
      collector=
      die "the collector ended (status $status) before it listened: $(cat "$work/$1.err")"
    fi
    ((SECONDS < deadline)) || die "the collector did not listen within a minute: $(cat "$work/$1.err")"
    sleep 0.1
  done
}
# end_collector SIGNAL: ends the collector with SIGNAL (TERM: SIGKILL follows
# when it is still there 10 s later) and waits for it, so that nothing of
# the run outlives it; nothing when none runs.
end_collector() {
  local pid=$collector
  [[ -n $pid ]] || return 0
  collector=
  kill -"$1" "$pid" 2>/dev/null || true
  for _ in {1..100}; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_collector() {
  kill -0 "$collector" 2>/dev/null || die "the collector ended early: $(cat "$work"/*.err)"
  end_collector TERM
}
# Whatever check fails, the collector goes with the script at once: nothing
# it would still do is looked at.
# (The shell's own word on the job it killed, "Killed", is not wanted.)
trap 'end_collector KILL 2>/dev/null' EXIT

# records LOG: the messages of the records in LOG, one a line, with their
# level; fails unless every line is a record of one process.
records() {
  local pattern='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[([0-9]+)\] qorvand\.main (NOTICE|WARNING): (.*)$'
  local line pid=""
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] || die "a line of the log is no record: '$line'"
    [[ -z $pid || $pid == "${BASH_REMATCH[1]}" ]] || die "the log holds records of two processes"
    pid=${BASH_REMATCH[1]}
    printf '%s: %s\n' "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
  done <"$1"
}

# expect_records LOG EXPECTED: the records of LOG are those of file
# EXPECTED, in its order; the sweep's removals (which follow the order of
# the directory) in any order among themselves.
expect_records() {
  records "$1" >"$work/records" || exit 1
  if ! diff <(sort_removals <"$2") <(sort_removals <"$work/records") >"$work/records.diff"; then
    die "the log's records differ from those expected (- expected, + logged):
$(cat "$work/records.diff")"
  fi
}
sort_removals() {
  python3 -c '
import itertools, sys
removal = lambda line: line.startswith("NOTICE: File ") and line.endswith(" is too old. Remove it\n")
for is_removal, lines in itertools.groupby(sys.stdin, removal):
  sys.stdout.writelines(sorted(lines) if is_removal else lines)'
}

# age PATH DAYS: sets the modification time of PATH to DAYS days ago.
age() { touch -h -d "@$(($(date +%s) - $2 * 86400))" "$1"; }

# Run 1: a collector of the added CA.
run=$work/run1
stat=$run/var/qorstat
mkdir -p "$stat"
python3 -c 'import sys; sys.stdout.buffer.write(b"n=1&data=%41+x\0" + bytes(range(256)) + b"\r\n\xff")' >"$stat/host.stat"
cp "$stat/host.stat" "$work/sent"
for name in old.stat qorold.raw; do
  printf 'stale\n' >"$stat/$name"
  age "$stat/$name" 4
done
# The fresh ones, one of each kind a day short of the limit, and the other
# names, stale.
printf 'fresh\n' >"$stat/new.stat"
printf 'fresh\n' >"$stat/qornew.raw"
age "$stat/qornew.raw" 2
printf 'other\n' >"$stat/notes.txt"
printf 'other\n' >"$stat/old.raw"
printf 'other\n' >"$stat/qorold.raw.gz"
mkdir "$stat/olddir.stat"
ln -s notes.txt "$stat/oldlink.stat"
for name in notes.txt old.raw qorold.raw.gz olddir.stat oldlink.stat; do age "$stat/$name" 4; done

start_collector trusted added
status=0
(cd "$run" && "$command" qorvand var/qorstat/host.stat) || status=$?
stop_collector
[[ $status -eq 0 ]] || die "run 1 exited with status $status"

received=$work/trusted.received
count=$(find "$received" -name '*.done' | wc -l)
[[ $count -eq 1 ]] || die "run 1: the collector received $count requests, not one"
[[ $(cat "$received/0001.method") == POST && $(cat "$received/0001.path") == /qorvand ]] ||
  die "run 1: the request was $(cat "$received/0001.method") $(cat "$received/0001.path"), not POST /qorvand"
grep -qixF "Host: $collector_host:8443"$'\r' "$received/0001.headers" ||
  die "run 1: the request was not for $collector_host:8443: $(cat "$received/0001.headers")"
[[ $(cat "$received/0001.keys") == $'hostid\nmanager\ndata' ]] ||
  die "run 1: the form's fields were, in order: $(tr '\n' ' ' <"$received/0001.keys"), not hostid manager data"
[[ $(cat "$received/0001.field.hostid") == "$host_id" ]] ||
  die "run 1: hostid was '$(cat "$received/0001.field.hostid")', not the identifier of /etc/machine-id, $host_id"
[[ $(cat "$received/0001.field.manager") == qorvand ]] ||
  die "run 1: manager was '$(cat "$received/0001.field.manager")', not qorvand"
cmp -s "$received/0001.field.data" "$work/sent" ||
  die "run 1: data was not the file's bytes ($(wc -c <"$received/0001.field.data") bytes received, $(wc -c <"$work/sent") sent)"
echo "ok: the collector received POST /qorvand for $collector_host:8443 with hostid, manager, data in this order:" \
     "the host identifier, the panel name and the file's $(wc -c <"$work/sent") bytes"

cat >"$work/expected" <<'EOF'
NOTICE: qorstat sender started for 'qorvand'
NOTICE: Data for 'qorvand' successfully sent on 1 try (code 200)
NOTICE: Cleaning stat dir
NOTICE: File 'var/qorstat/old.stat' is too old. Remove it
NOTICE: File 'var/qorstat/qorold.raw' is too old. Remove it
EOF
expect_records "$run/var/log/qorvandstat.log" "$work/expected"
echo "ok: the log holds the start, the sent try, the sweep and its two removals, and nothing else"

[[ ! -e $stat/host.stat ]] || die "run 1: the sent file was not deleted"
for name in old.stat qorold.raw; do
  [[ ! -e $stat/$name ]] || die "the sweep kept the stale $name"
done
for name in new.stat qornew.raw notes.txt old.raw qorold.raw.gz olddir.stat oldlink.stat; do
  [[ -e $stat/$name || -L $stat/$name ]] || die "the sweep removed $name"
done
[[ $(cat /etc/machine-id) == "$host_id" ]] || die "the host identifier file changed"
echo "ok: the sent file deleted; the sweep removed the stale old.stat and qorold.raw, kept the fresh" \
     "new.stat and qornew.raw and the other names"

# short_run NAME CA OUTCOME: a run against the collector of CA whose small
# file is sent on the first try (OUTCOME sent), or refused three times in
# the handshake with no request reaching the collector (refused); deleted
# either way.
short_run() {
  local run=$work/$1 status=0 count
  mkdir -p "$run/var/qorstat"
  printf 'host=%s\n' "$1" >"$run/var/qorstat/host.stat"
  start_collector "$1" "$2"
  (cd "$run" && "$command" qorvand var/qorstat/host.stat) || status=$?
  stop_collector
  [[ $status -eq 0 ]] || die "$1: the run exited with status $status"
  count=$(find "$work/$1.received" -name '*.done' | wc -l)
  if [[ $3 == sent ]]; then
    [[ $count -eq 1 ]] || die "$1: the collector of the $2 CA received $count requests, not one"
    cat >"$work/expected" <<'EOF'
NOTICE: qorstat sender started for 'qorvand'
NOTICE: Data for 'qorvand' successfully sent on 1 try (code 200)
NOTICE: Cleaning stat dir
EOF
  else
    [[ $(find "$work/$1.received" -type f | wc -l) -eq 0 ]] || die "$1: the collector of the $2 CA got a request"
    count=$(grep -c 'TLS handshake failed' "$work/$1.err" || true)
    [[ $count -eq 3 ]] || die "$1: $count TLS handshakes reached the collector of the $2 CA and failed, not 3"
    cat >"$work/expected" <<'EOF'
NOTICE: qorstat sender started for 'qorvand'
WARNING: Failed to send 'qorvand' stats on 1 try: ''
WARNING: Failed to send 'qorvand' stats on 2 try: ''
WARNING: Failed to send 'qorvand' stats on 3 try: ''
NOTICE: Cleaning stat dir
EOF
  fi
  expect_records "$run/var/log/qorvandstat.log" "$work/expected"
  [[ ! -e $run/var/qorstat/host.stat ]] || die "$1: the file was not deleted"
  echo "ok: $1: the collector of the $2 CA: $3"
}

# The added CA is found by its hash: without the bundle it still verifies.
mv "$trust_store" "$work/bundle"
short_run lookup-by-hash added sent
mv "$work/bundle" "$trust_store"

short_run untrusted untrusted refused

# The CA of the package's directory, trusted while selected and refused
# once deselected.
short_run selected deselected sent
sed -i 's|^qorstat-test/deselected\.crt$|!&|' "$certs_conf"
grep -qx '!qorstat-test/deselected.crt' "$certs_conf" || die "the CA was not deselected in $certs_conf"
update_trust_store
short_run deselected deselected refused

# A host whose trust store is the bundle alone, copied in by hand: no hash
# links in /etc/ssl/certs.
mv /etc/ssl/certs "$work/hashed-certs"
mkdir /etc/ssl/certs
cp "$work/hashed-certs/ca-certificates.crt" "$trust_store"
short_run bundle-only added sent
short_run bundle-only-untrusted untrusted refused
short_run bundle-only-deselected deselected refused
