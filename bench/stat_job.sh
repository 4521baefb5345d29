#!/bin/sh
# The job of qorvandstat done the way an administrator would do it without
# the command: post one statistics file to the collector with curl, remove
# it, then remove the statistics files of the stat dir that are three days
# old or older. The benchmark's "whole job" row times it against the command.
#
#   stat_job.sh VAND FILE
#
# Run it in the directory that holds var/qorstat, as the command is. Each
# step does what the command does:
# - the body is the form hostid=...&manager=...&data=..., the host
#   identifier, the panel name and the whole file, each percent-encoded by
#   curl's --data-urlencode, in this order; read trims the white space
#   around the identifier;
# - at most three tries, one after the other, and a try fails only when curl
#   gets no answer (no --fail): an answer of any HTTP status ends the tries;
# - the file is removed after the tries, sent or not;
# - the sweep removes the regular files directly in var/qorstat whose name
#   ends in .stat, or begins with qor and ends in .raw, modified three days
#   ago or earlier (-mtime +2: more than two whole days).
# What it does not do that the command does:
# - it keeps no log, neither of the upload nor of the removals;
# - it does not check that FILE lies inside var/qorstat;
# - curl's --data-urlencode refuses a value whose encoded form reaches
#   24,000,000 bytes (curl 7.88): a file of 8 MB when every byte needs
#   escaping, of 12 MB when half of them do. Every try then fails and the
#   file is removed unsent; the command sends it.
#
# Settings that a test or a benchmark changes, from the environment:
#   QORSTAT_URL      the collector (https://stat.qorvand.com:8443/qorvand)
#   QORSTAT_CA       a CA file that verifies it (default: the system's store)
#   QORSTAT_HOST_ID  the host identifier file (/etc/machine-id)
set -u

url=${QORSTAT_URL:-https://stat.qorvand.com:8443/qorvand}
ca=${QORSTAT_CA:-}
id_file=${QORSTAT_HOST_ID:-/etc/machine-id}
stat_dir=var/qorstat

if [ $# -ne 2 ]; then
  echo "usage: stat_job.sh VAND FILE" >&2
  exit 1
fi
panel=$1
file=$2
case $panel in
  qorvand | qorvandnode) ;;
  *) echo "stat_job.sh: unknown panel '$panel'" >&2; exit 1 ;;
esac
if [ ! -f "$file" ]; then
  echo "stat_job.sh: '$file' is not a file" >&2
  exit 1
fi

# A host without an identifier gets one: 32 random hex digits, read-only.
if [ ! -e "$id_file" ]; then
  (umask 0333 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$id_file") 2>/dev/null
fi

for try in 1 2 3; do
  # The identifier is read anew for every try. read returns 1 at the end of
  # the file (an empty one, or a line without a newline) and still keeps
  # what it read; above 1 the file could not be opened, and the try fails.
  read -r hostid 2>/dev/null <"$id_file"
  if [ $? -le 1 ] &&
    curl -q -sS -o /dev/null --proto =https --tlsv1.2 --max-time 20 ${ca:+--cacert "$ca"} \
      --data-urlencode "hostid=$hostid" --data-urlencode "manager=$panel" --data-urlencode "data@$file" \
      "$url"; then
    break
  fi
  echo "stat_job.sh: '$panel' stats not sent on try $try" >&2
done
rm -f -- "$file"

find "$stat_dir" -maxdepth 1 -type f \( -name '*.stat' -o -name 'qor*.raw' \) -mtime +2 -delete
