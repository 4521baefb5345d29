# Cross build for arm64 (aarch64) on a Debian machine of another
# architecture, against Debian's multiarch arm64 packages:
#   g++-aarch64-linux-gnu, and after `dpkg --add-architecture arm64`
#   libcurl4-openssl-dev:arm64 and libgtest-dev:arm64.
# Their headers and libraries sit in /usr/include/aarch64-linux-gnu and
# /usr/lib/aarch64-linux-gnu beside the host's, so there is no sysroot; what
# keeps the host's files out is the library architecture and pkg-config
# looking at the arm64 .pc files only.
#
# The test programs run under qemu-user: directly, when the kernel's
# binfmt_misc hands arm64 binaries to qemu, otherwise through
# CMAKE_CROSSCOMPILING_EMULATOR, which this file sets to qemu-aarch64-static
# (Debian 12) or qemu-aarch64 (Debian 13) unless the cache already holds a
# value (an empty one means: run directly).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# CMake takes the binutils of the compiler's prefix with it
# (aarch64-linux-gnu-strip and the others).
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Without this pkg-config answers with the host's libcurl.pc, whose include
# directory is the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Where binfmt_misc has no enabled handler for arm64 binaries, the tests'
# programs are started through qemu.
if(NOT DEFINED CACHE{CMAKE_CROSSCOMPILING_EMULATOR})
  set(qorstat_binfmt_entry /proc/sys/fs/binfmt_misc/qemu-aarch64)
  set(qorstat_binfmt_state "")
  if(EXISTS ${qorstat_binfmt_entry})
    file(STRINGS ${qorstat_binfmt_entry} qorstat_binfmt_state LIMIT_COUNT 1)
  endif()
  if(NOT qorstat_binfmt_state STREQUAL "enabled")
    find_program(QORSTAT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
    if(QORSTAT_QEMU_AARCH64)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${QORSTAT_QEMU_AARCH64})
    endif()
  endif()
endif()
