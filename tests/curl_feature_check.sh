#!/usr/bin/env bash
# Configures the project against the libcurl of this machine as its
# pkg-config file describes it: as it is, which must configure; without the
# AsynchDNS feature listed, which must fail with an error that names the
# feature; and with a version older than 7.85.0, which must fail with an
# error that names the version needed. The configure is a native one, with
# the host's compiler and libcurl, whatever the build that runs this test.
# Usage: curl_feature_check.sh SOURCE_DIR CMAKE
set -euo pipefail
source_dir=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pc_dir=$(pkg-config --variable=pcfiledir libcurl)
[ -f "$pc_dir/libcurl.pc" ] || { echo "no libcurl.pc found by pkg-config" >&2; exit 1; }
grep -q '^supported_features=.*AsynchDNS' "$pc_dir/libcurl.pc" ||
  { echo "this machine's libcurl.pc does not list AsynchDNS" >&2; exit 1; }

configure() {  # NAME [CMAKE OPTION...]: configures with the libcurl.pc of $work/NAME
  local name=$1
  shift
  PKG_CONFIG_PATH="$work/$name${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
    "$cmake" -S "$source_dir" -B "$work/build-$name" -DBUILD_TESTING=OFF "$@" \
    >"$work/$name.log" 2>&1
}

mkdir "$work/with" "$work/without" "$work/old"
cp "$pc_dir/libcurl.pc" "$work/with/libcurl.pc"
sed 's/^\(supported_features=.*\)AsynchDNS/\1/' "$pc_dir/libcurl.pc" >"$work/without/libcurl.pc"
# An older libcurl: its version in the pkg-config file and in the headers
# (where CMake's FindCURL reads it), the headers otherwise the machine's.
sed 's/^Version: .*/Version: 7.84.0/' "$pc_dir/libcurl.pc" >"$work/old/libcurl.pc"
include_dir=$(pkg-config --variable=includedir libcurl)
mkdir -p "$work/old/include"
cp -r "$include_dir/curl" "$work/old/include/"
sed -i 's/^#define LIBCURL_VERSION .*/#define LIBCURL_VERSION "7.84.0"/' "$work/old/include/curl/curlver.h"

configure with || { cat "$work/with.log" >&2; echo "FAIL: configuring with AsynchDNS failed" >&2; exit 1; }
if configure without; then
  echo "FAIL: configuring without AsynchDNS succeeded" >&2
  exit 1
fi
grep -q 'AsynchDNS' "$work/without.log" ||
  { cat "$work/without.log" >&2; echo "FAIL: the configure error does not name AsynchDNS" >&2; exit 1; }
if configure old -DCURL_INCLUDE_DIR="$work/old/include"; then
  echo "FAIL: configuring with libcurl 7.84.0 succeeded" >&2
  exit 1
fi
# CMake wraps the lines of its messages: the words are compared on one line.
message=$(tr -s ' \n' '  ' <"$work/old.log")
if [[ $message != *"version 7.84.0"* || $message != *"needs libcurl 7.85.0 or newer"* ]]; then
  cat "$work/old.log" >&2
  echo "FAIL: the configure error does not name the libcurl version found and needed" >&2
  exit 1
fi
echo "ok: configuring refuses a libcurl without AsynchDNS, and a libcurl older than 7.85.0"
