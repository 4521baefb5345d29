#!/usr/bin/env bash
# Configures the project against the libcurl of this machine as its
# pkg-config file describes it, once with the AsynchDNS feature listed and
# once without: the first must configure, the second must fail with an error
# that names the feature. The configure is a native one, with the host's
# compiler and libcurl, whatever the build that runs this test.
# Usage: curl_feature_check.sh SOURCE_DIR CMAKE
set -euo pipefail
source_dir=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pc_dir=$(pkg-config --variable=pcfiledir libcurl)
[ -f "$pc_dir/libcurl.pc" ] || { echo "no libcurl.pc found by pkg-config" >&2; exit 1; }
grep -q '^supported_features=.*AsynchDNS' "$pc_dir/libcurl.pc" ||
  { echo "this machine's libcurl.pc does not list AsynchDNS" >&2; exit 1; }

configure() {  # NAME: configures with the libcurl.pc of $work/NAME
  PKG_CONFIG_PATH="$work/$1${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
    "$cmake" -S "$source_dir" -B "$work/build-$1" -DBUILD_TESTING=OFF \
    >"$work/$1.log" 2>&1
}

mkdir "$work/with" "$work/without"
cp "$pc_dir/libcurl.pc" "$work/with/libcurl.pc"
sed 's/^\(supported_features=.*\)AsynchDNS/\1/' "$pc_dir/libcurl.pc" >"$work/without/libcurl.pc"

configure with || { cat "$work/with.log" >&2; echo "FAIL: configuring with AsynchDNS failed" >&2; exit 1; }
if configure without; then
  echo "FAIL: configuring without AsynchDNS succeeded" >&2
  exit 1
fi
grep -q 'AsynchDNS' "$work/without.log" ||
  { cat "$work/without.log" >&2; echo "FAIL: the configure error does not name AsynchDNS" >&2; exit 1; }
echo "ok: configuring refuses a libcurl without AsynchDNS"
