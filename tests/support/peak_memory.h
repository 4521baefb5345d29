// Peak resident memory of the test process itself, for tests that bound
// what an operation may allocate: reset the peak, run it, read the peak.
// Both throw std::runtime_error when /proc cannot be used.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "temp_dir.h"

namespace qorstat_test {

// A field of /proc/self/status ("VmRSS", "VmHWM"), in KiB.
inline long MemoryKib(const std::string& field) {
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Lowers this process's peak resident size (VmHWM) to its present size.
inline void ResetPeakMemory() {
  const UniqueFd fd(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  if (!fd.Valid() || ::write(fd.Get(), "5", 1) != 1) ThrowErrno("cannot reset the peak memory through", "/proc/self/clear_refs");
}

}  // namespace qorstat_test
