# shellcheck shell=bash
# Used by scripts/test-arm64: the Debian packages of the cross build, and
# running arm64 binaries on this machine through qemu-user. Source
# scripts/lib/common.sh first.

# The emulator, as the release of this machine packages it: Debian 12 has
# the static qemu-aarch64-static and its binfmt_misc registration in
# qemu-user-static; Debian 13 builds qemu-user itself static (qemu-aarch64)
# and ships the registration in qemu-user-binfmt (its qemu-user-static is an
# empty package that depends on the two). Either way the registration is
# /usr/lib/binfmt.d/qemu-aarch64.conf.
# shellcheck disable=SC2034  # ARM64_QEMU is used by the scripts that source this file
#
# Debian 13's libpsl-dev (which libcurl4-openssl-dev needs) is Multi-Arch:
# same, but its amd64 and arm64 copies of the man page libpsl.3 differ (each
# carries the day of its build), and dpkg refuses to install a second copy
# of a shared file that differs: there the arm64 packages are installed
# without that page (ARM64_DPKG_OPTIONS), and the machine's own copy stays.
ARM64_DPKG_OPTIONS=()
case $(. /etc/os-release && echo "${VERSION_ID:-}") in
  12) ARM64_QEMU_PACKAGES=(qemu-user-static) ARM64_QEMU=qemu-aarch64-static ;;
  *) ARM64_QEMU_PACKAGES=(qemu-user qemu-user-binfmt) ARM64_QEMU=qemu-aarch64
     ARM64_DPKG_OPTIONS=(--dpkg-option --path-exclude=/usr/share/man/man3/libpsl.3.gz) ;;
esac

# The cross compiler and binutils, the emulator, and the arm64 packages the
# build links against and the built programs load.
ARM64_PACKAGES=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu "${ARM64_QEMU_PACKAGES[@]}" file
                libc6:arm64 libstdc++6:arm64 libcurl4-openssl-dev:arm64 libgtest-dev:arm64)

# The kernel's entry for arm64 binaries, and the registration that the
# emulator's package ships for it (interpreter opened once at registration:
# the fix-binary flag F, so it works in other namespaces too).
ARM64_BINFMT_DIR=/proc/sys/fs/binfmt_misc
ARM64_BINFMT_ENTRY=$ARM64_BINFMT_DIR/qemu-aarch64
ARM64_BINFMT_CONF=/usr/lib/binfmt.d/qemu-aarch64.conf

# The tests that cannot run under plain emulation, that is when arm64
# programs reach qemu only through CMAKE_CROSSCOMPILING_EMULATOR, not through
# binfmt_misc: they start the arm64 launcher as a child process (the
# command line checks, the missing module, and every run of the whole command
# against the collector), and without binfmt_misc the kernel refuses to
# execute it (Exec format error). As a ctest -E regular expression; with
# binfmt_misc every test runs.
# shellcheck disable=SC2034  # used by the scripts that source this file
ARM64_NEED_BINFMT_REGEX='^(EntryTest\.RejectsBadCommandLines|EntryTest\.MissingModuleIsReportedOnStandardError|command_test|command_timeout_test)$'

# Adds arm64 to dpkg's architectures when it is missing, then installs the
# cross build's packages.
arm64_ensure_toolchain() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the dpkg architecture arm64" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  ensure_packages "${ARM64_DPKG_OPTIONS[@]}" "${ARM64_PACKAGES[@]}"
}

# True when the kernel hands arm64 binaries to qemu by itself.
arm64_binfmt_ready() {
  [ -r "$ARM64_BINFMT_ENTRY" ] && [ "$(head -n 1 "$ARM64_BINFMT_ENTRY")" = enabled ]
}

# Makes arm64 binaries run directly where the machine allows it: mounts
# binfmt_misc when it is not mounted, and registers the emulator with
# the fix-binary flag when no entry for arm64 exists. Changes nothing when an
# entry is there already. Prints why not on standard error and fails when
# it cannot.
arm64_register_binfmt() {
  arm64_binfmt_ready && return 0
  if [ -e "$ARM64_BINFMT_ENTRY" ]; then
    echo "binfmt_misc has an arm64 entry, but it is disabled; leaving it so" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "binfmt_misc: registering the arm64 handler needs root" >&2
    return 1
  fi
  if [ ! -e "$ARM64_BINFMT_DIR/register" ]; then
    local err
    if ! err=$(mount -t binfmt_misc binfmt_misc "$ARM64_BINFMT_DIR" 2>&1); then
      echo "binfmt_misc cannot be mounted on $ARM64_BINFMT_DIR: $err" >&2
      return 1
    fi
    echo "mounted binfmt_misc on $ARM64_BINFMT_DIR" >&2
  fi
  if [ ! -r "$ARM64_BINFMT_CONF" ]; then
    echo "binfmt_misc: $ARM64_BINFMT_CONF (from ${ARM64_QEMU_PACKAGES[*]}) is missing" >&2
    return 1
  fi
  # The shipped line with the fix-binary flag added if it lacks it.
  local line
  line=$(grep -v '^#' "$ARM64_BINFMT_CONF" | head -n 1)
  case "${line##*:}" in *F*) ;; *) line=${line}F ;; esac
  if ! printf '%s' "$line" > "$ARM64_BINFMT_DIR/register" 2>/dev/null; then
    echo "binfmt_misc refuses the arm64 registration" >&2
    return 1
  fi
  echo "registered qemu-aarch64 in binfmt_misc (flags ${line##*:})" >&2
  arm64_binfmt_ready
}
