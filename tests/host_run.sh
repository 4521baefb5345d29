#!/usr/bin/env bash
# Runs an installed production command the way a host runs it, against the
# project's test collector, and checks all that the run does. It works in
# private network and mount namespaces, with a scratch /etc (a tmpfs) that
# holds what the command reads there: a hosts file that resolves the
# collector's name, stat.qorvand.com, to 127.0.0.1; the trust store
# (/etc/ssl/certs/ca-certificates.crt) with a throwaway CA made here and no
# other; the host identifier file with an identifier made here; and the
# loader's cache. The collector (tests/collector.py) listens on
# 127.0.0.1:8443 with a certificate of that CA for stat.qorvand.com.
#
# Run 1 sends a file of odd bytes (every byte value, the form's own
# separators among them): the collector must receive one POST of /qorvand
# whose form holds hostid, manager and data in this order, with the host
# identifier, the panel name and the file's bytes; the log must hold the
# run's records and no other; the file must be deleted, and the sweep must
# remove the stale *.stat and qor*.raw files and keep the fresh ones and
# every other name. Run 2 meets a collector whose certificate comes from a
# CA that the trust store does not hold: it must make three tries that get
# no request through, log them, and still delete the file.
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

if [[ ${1:-} != --inside ]]; then
  [[ $# -eq 1 ]] || die "usage: host_run.sh PREFIX"
  command=$1/bin/qorvandstat
  [[ -x $command ]] || die "no command $command"
  [[ $(id -u) -eq 0 ]] || die "needs root (a mount namespace with a scratch /etc)"
  # A host installed without recommends has the trust store too: the
  # package depends on ca-certificates.
  [[ -s $trust_store ]] || die "the trust store $trust_store is missing (ca-certificates is not installed)"
  if ! unshare --net --mount --propagation private true 2>/dev/null; then
    echo "host_run.sh: SKIP: cannot make private network and mount namespaces here (a plain chroot?)"
    exit 77
  fi
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  # The throwaway PKI (make_test_pki.sh): a CA that the trust store of the
  # run holds (ca.pem) and one that it does not (untrusted-ca.pem), and from
  # each a certificate for the collector's name (server.pem,
  # untrusted-server.pem).
  pki=$work/pki
  "$here/make_test_pki.sh" "$pki" "$collector_host" >/dev/null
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
mount -t tmpfs -o mode=0755 tmpfs /etc
[[ ! -e $work/ld.so.cache ]] || cp "$work/ld.so.cache" /etc/
printf 'hosts: files\n' >/etc/nsswitch.conf
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$collector_host" >/etc/hosts
mkdir -p /etc/ssl/certs
cp "$pki/ca.pem" "$trust_store"
host_id=$(openssl rand -hex 16)
printf '%s\n' "$host_id" >/etc/machine-id
chmod 0444 /etc/machine-id

# start_collector NAME: the test collector with the certificate of CA NAME
# (trusted: ca.pem; untrusted: untrusted-ca.pem), recording into
# $work/NAME.received.
collector=
start_collector() {
  local leaf=$pki/server
  [[ $1 == trusted ]] || leaf=$pki/$1-server
  mkdir "$work/$1.received"
  python3 "$collector_py" --port 8443 --cert "$leaf.pem" --key "$leaf.key" \
    --record "$work/$1.received" >"$work/$1.out" 2>"$work/$1.err" &
  collector=$!
  for _ in $(seq 150); do grep -q ready "$work/$1.out" && return 0; sleep 0.1; done
  die "the collector did not start: $(cat "$work/$1.err")"
}
stop_collector() {
  kill "$collector" 2>/dev/null || die "the collector ended early: $(cat "$work"/*.err)"
  wait "$collector" 2>/dev/null || true
  collector=
}
trap '[[ -z $collector ]] || kill "$collector" 2>/dev/null || true' EXIT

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

# Run 1: a collector that the trust store verifies.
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

start_collector trusted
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

# Run 2: the collector's certificate is not from a CA of the trust store.
run=$work/run2
mkdir -p "$run/var/qorstat"
printf 'host=2\n' >"$run/var/qorstat/host.stat"
start_collector untrusted
status=0
(cd "$run" && "$command" qorvand var/qorstat/host.stat) || status=$?
stop_collector
[[ $status -eq 0 ]] || die "run 2 exited with status $status"
count=$(find "$work/untrusted.received" -type f | wc -l)
[[ $count -eq 0 ]] || die "run 2: a collector whose certificate the trust store does not hold got a request"
refused=$(grep -c 'TLS handshake failed' "$work/untrusted.err" || true)
[[ $refused -eq 3 ]] || die "run 2: $refused TLS handshakes reached the collector and failed, not 3"
cat >"$work/expected" <<'EOF'
NOTICE: qorstat sender started for 'qorvand'
WARNING: Failed to send 'qorvand' stats on 1 try: ''
WARNING: Failed to send 'qorvand' stats on 2 try: ''
WARNING: Failed to send 'qorvand' stats on 3 try: ''
NOTICE: Cleaning stat dir
EOF
expect_records "$run/var/log/qorvandstat.log" "$work/expected"
[[ ! -e $run/var/qorstat/host.stat ]] || die "run 2: the file was not deleted after three failed tries"
echo "ok: a collector with a certificate of another CA: three tries refused in the handshake, no request," \
     "three failed tries logged, the file deleted"
