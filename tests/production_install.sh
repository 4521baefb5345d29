#!/usr/bin/env bash
# Installs a built production configuration into a temporary prefix (or
# takes one installed already, as the Debian package installs it) and runs
# the installed command once, the way a host runs it, in private network and
# mount namespaces: /etc there is a scratch tmpfs (with the machine's trust
# store and loader cache, and a hosts file that maps the collector's name to
# 127.0.0.1), and a listener on 127.0.0.1:8443 takes the TLS greetings.
# Checked: the tries go to port 8443 of the production host (the name the
# client greets with, SNI), the host identifier is created as /etc/machine-id,
# the tries fail without a response as the listener never answers, and the
# file is deleted all the same. Two more runs: one started with standard
# error closed keeps its log free of anything but records, and one whose log
# is a FIFO ends at once with status 2. The machine's own /etc/machine-id is
# neither read nor written, and nothing leaves the machine.
# Usage: production_install.sh BUILD_DIR
#        production_install.sh --installed PREFIX   (the command in PREFIX/bin, e.g. /usr)
set -euo pipefail

die() {
  echo "production_install.sh: $*" >&2
  exit 1
}

collector_host=stat.qorvand.com
host_id_file=/etc/machine-id

if [[ ${1:-} != --inside ]]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if [[ $# -eq 2 && $1 == --installed ]]; then
    prefix=$2
  else
    [[ $# -eq 1 ]] || die "usage: production_install.sh BUILD_DIR | --installed PREFIX"
    prefix=$work/prefix
    # A production build installs without being allowed to.
    env -u QORSTAT_ALLOW_LOOPBACK_INSTALL cmake --install "$1" --prefix "$prefix" >"$work/install.log" 2>&1 ||
      { cat "$work/install.log" >&2; die "cmake --install $1 failed"; }
  fi
  for file in bin/qorvandstat lib/qorvandstat/qorvandstat.so lib/qorvandstat/libvand.so.1; do
    [[ -e $prefix/$file ]] || die "the installation lacks $file"
  done
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  "$here/netns_run.sh" unshare --mount --propagation private -- \
    "$here/production_install.sh" --inside "$work" "$prefix/bin/qorvandstat"
  exit 0
fi

# Inside the namespaces.
work=$2
command=$3
keep=$work/keep
mkdir -p "$keep/ssl"
cp /etc/ld.so.cache "$keep/" 2>/dev/null || true
mount --bind /etc/ssl "$keep/ssl"
mount -t tmpfs -o mode=0755 tmpfs /etc
mkdir /etc/ssl
mount --move "$keep/ssl" /etc/ssl
[[ ! -e $keep/ld.so.cache ]] || cp "$keep/ld.so.cache" /etc/
printf 'hosts: files\n' >/etc/nsswitch.conf
printf '127.0.0.1 %s\n' "$collector_host" >/etc/hosts
[[ ! -e $host_id_file ]] || die "the scratch /etc holds a host identifier file"

# Takes the tries' connections, keeps what each client sent first (its TLS
# greeting) in a file of its own and closes without an answer.
mkdir "$work/greetings"
python3 - "$work/greetings" >"$work/listener.out" 2>&1 <<'PY' &
import socket, sys
out = sys.argv[1]
server = socket.create_server(("127.0.0.1", 8443))
print("ready", flush=True)
n = 0
while True:
    conn, _ = server.accept()
    conn.settimeout(20)
    data = b""
    try:
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    conn.close()
    n += 1
    with open(f"{out}/{n}", "wb") as f:
        f.write(data)
PY
listener=$!
trap 'kill $listener 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q ready "$work/listener.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/listener.out" || die "the listener did not start: $(cat "$work/listener.out")"

run=$work/run
mkdir -p "$run/var/qorstat"
printf 'production=1\n' >"$run/var/qorstat/check.stat"
status=0
(cd "$run" && "$command" qorvand var/qorstat/check.stat) || status=$?

# Started with standard error closed, and a statistics file that cannot be
# removed (a file mounted over it): the launcher's message about it goes
# nowhere, not into the log, which holds records alone.
closed=$work/closed
mkdir -p "$closed/var/qorstat"
printf 'production=1\n' >"$closed/var/qorstat/check.stat"
printf 'production=1\n' >"$work/blocker"
mount --bind "$work/blocker" "$closed/var/qorstat/check.stat"
closed_status=0
(cd "$closed" && "$command" qorvand var/qorstat/check.stat 2>&-) || closed_status=$?
umount "$closed/var/qorstat/check.stat"
kill "$listener" 2>/dev/null || die "the listener failed: $(cat "$work/listener.out")"
[[ $closed_status -eq 2 ]] || die "with standard error closed, a run that cannot remove its file exited with $closed_status"
stray=$(grep -v -E '^[0-9-]{10} [0-9:.]{12} \[[0-9]+\] qorvand\.main (NOTICE|WARNING): ' "$closed/var/log/qorvandstat.log" || true)
[[ -z $stray ]] || die "with standard error closed, the log got a line that is no record: $stray"

# A FIFO at the log's path, which nobody reads: the run ends at once.
fifo=$work/fifo
mkdir -p "$fifo/var/qorstat" "$fifo/var/log"
printf 'production=1\n' >"$fifo/var/qorstat/check.stat"
mkfifo "$fifo/var/log/qorvandstat.log"
fifo_status=0
fifo_err=$(cd "$fifo" && timeout 10 "$command" qorvand var/qorstat/check.stat 2>&1) || fifo_status=$?
[[ $fifo_status -eq 2 && $fifo_err == "qorvandstat: cannot open the log 'var/log/qorvandstat.log': not a regular file" ]] ||
  die "with a FIFO as its log, the run ended with $fifo_status: $fifo_err"
[[ -e $fifo/var/qorstat/check.stat ]] || die "with a FIFO as its log, the run did not leave the statistics file"

[[ $status -eq 0 ]] || die "the installed command exited with $status"
log=$run/var/log/qorvandstat.log
for try in 1 2 3; do
  grep -q "WARNING: Failed to send 'qorvand' stats on $try try: ''\$" "$log" ||
    die "no failed try $try without a response in the log: $(cat "$log")"
done
[[ ! -e $run/var/qorstat/check.stat ]] || die "the statistics file was not deleted"
# Three tries of each of the two runs that got past the log.
greetings=$(find "$work/greetings" -type f | wc -l)
named=$({ grep -lF "$collector_host" "$work/greetings"/* 2>/dev/null || true; } | wc -l)
[[ $greetings -eq 6 && $named -eq 6 ]] ||
  die "of 6 tries, $greetings reached 127.0.0.1:8443 (where only $collector_host leads) and $named greeted $collector_host"
id=$(cat "$host_id_file" 2>/dev/null || true)
[[ $id =~ ^[0-9a-f]{32}$ ]] || die "the scratch $host_id_file was not created with 32 hex digits: '$id'"
[[ $(stat -c %a "$host_id_file") == 444 ]] || die "the scratch $host_id_file does not have mode 0444"

echo "production install: 3 tries to $collector_host:8443, taken by a listener on 127.0.0.1 in a private network namespace"
echo "production install: with standard error closed the log holds records alone; a FIFO as the log ends the run at once"
echo "production install: host identifier created as $host_id_file in a scratch /etc (a tmpfs in a private mount" \
     "namespace, gone with it); the machine's own $host_id_file was neither read nor written"
