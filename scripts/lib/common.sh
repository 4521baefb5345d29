# Shared by the scripts: the project root, and installation of what the build
# and the tests need on a Debian machine.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# The Debian packages the build, the tests and the demo use.
BASE_PACKAGES=(cmake make g++ pkg-config libcurl4-openssl-dev libgtest-dev python3 openssl
               util-linux iproute2 binutils ca-certificates strace)

# Installs those of the given Debian packages that are missing. While apt or
# dpkg is busy with another process (another script installing at the same
# moment), waits and tries again. Each --dpkg-option OPTION before the
# packages goes to dpkg (through apt-get's DPkg::Options). With
# --no-services, the services that the packages bring (nginx) are not
# started: where no policy-rc.d is there, a temporary one keeps invoke-rc.d
# from starting them while the packages are installed.
#   ensure_packages [--no-services] [--dpkg-option OPTION]... PACKAGE...
ensure_packages() {
  local missing=() apt_options=() no_services=0
  local pkg
  if [ "${1:-}" = --no-services ]; then
    no_services=1
    shift
  fi
  while [ "${1:-}" = --dpkg-option ]; do
    apt_options+=(-o "DPkg::Options::=$2")
    shift 2
  done
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ $no_services -eq 1 ] && [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee $policy >/dev/null
    "${sudo[@]}" chmod 0755 $policy
    made_policy=1
  fi
  local attempt err status=1
  for attempt in $(seq 60); do
    if err=$( { "${sudo[@]}" apt-get update -qq &&
                DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
                  "${apt_options[@]}" "${missing[@]}" >/dev/null; } 2>&1); then
      status=0
      break
    fi
    echo "$err" >&2
    grep -qi 'lock' <<<"$err" || break
    echo "apt or dpkg is locked by another process; trying again in 10 s ($attempt/60)" >&2
    sleep 10
  done
  [ $made_policy -eq 0 ] || "${sudo[@]}" rm -f $policy
  return $status
}

# The summary of a test run. scripts/test points QORSTAT_SUMMARY at a file;
# every step it runs, itself or in a script it calls, adds one line there
# (what it checked, how many passed), and print_summary ends the run with
# those lines and their sum. A script run on its own (QORSTAT_SUMMARY unset)
# records nothing.

# passed STEP COUNT: COUNT tests or checks of STEP passed (a scripted check
# counts as one).
passed() { summary_record passed "$2" "$1"; }

# skipped STEP [COUNT]: STEP (or COUNT tests of it) did not run; the summary
# says so, and counts them neither as passed nor as failed.
skipped() { summary_record skipped "${2:--}" "$1"; }

# summary_record KIND COUNT STEP: one line of the summary (KIND passed,
# failed or skipped).
summary_record() {
  [ -n "${QORSTAT_SUMMARY:-}" ] || return 0
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$QORSTAT_SUMMARY"
}

# summary_has_failures: true when a failed line is recorded.
summary_has_failures() {
  [ -n "${QORSTAT_SUMMARY:-}" ] && grep -q '^failed' "$QORSTAT_SUMMARY"
}

# run_ctest STEP CTEST_ARGS...: runs ctest and records its tests under STEP:
# those that passed, those that failed, and those that did not run (disabled
# or skipped). No test found is a failure. Returns ctest's status.
run_ctest() {
  local step=$1
  shift
  local junit status=0
  junit=$(mktemp)
  ctest "$@" --no-tests=error --output-junit "$junit" || status=$?
  # The counts are attributes of <testsuite>, before the first <testcase>.
  local total failures not_run
  read -r total failures not_run < <(awk '
    /<testcase/ { exit }
    match($0, /(tests|failures|disabled|skipped)="[0-9]+"/) {
      split(substr($0, RSTART, RLENGTH), kv, "=\"")
      n[kv[1]] = kv[2] + 0
    }
    END { print n["tests"] + 0, n["failures"] + 0, n["disabled"] + n["skipped"] }' "$junit")
  rm -f "$junit"
  local ok=$((total - failures - not_run))
  [ "$ok" -eq 0 ] || passed "$step" "$ok"
  [ "$not_run" -eq 0 ] || skipped "$step: did not run" "$not_run"
  if [ "$failures" -ne 0 ]; then
    summary_record failed "$failures" "$step"
  elif [ "$status" -ne 0 ]; then
    summary_record failed 1 "$step (ctest ended with status $status)"
  fi
  return "$status"
}

# print_summary: the recorded lines, then the closing line
# "summary: N passed, M failed".
print_summary() {
  local kind count step passed_total=0 failed_total=0
  echo "== summary"
  while IFS=$'\t' read -r kind count step; do
    case $kind in
      passed) passed_total=$((passed_total + count)); printf '  %5d passed  %s\n' "$count" "$step" ;;
      failed) failed_total=$((failed_total + count)); printf '  %5d FAILED  %s\n' "$count" "$step" ;;
      *) printf '  %5s SKIPPED %s\n' "$count" "$step" ;;
    esac
  done <"$QORSTAT_SUMMARY"
  echo "summary: $passed_total passed, $failed_total failed"
}
