// Peak resident memory of the test process itself, for tests that bound
// what an operation may allocate: reset the peak, run it, read the peak.
// Both throw std::runtime_error when /proc cannot be used.
//
// In an AddressSanitizer build, freed memory waits in ASan's quarantine
// (256 MiB by default) and counts as resident, so a bound on peak memory
// would measure the quarantine. A test that bounds memory therefore starts
// with MeasuresHere(): in such a build it runs the same test again in a
// child process with the quarantine off (children it starts inherit that)
// and returns false, the child's result being the test's; otherwise, and
// in that child, it returns true.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace qorstat_test {

// How much peak memory may grow while an answer of any size comes in.
inline constexpr long kAnswerSlackKib = 8 * 1024;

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
  if (!fd.Valid() || ::write(fd.Get(), "5", 1) != 1)
    ThrowErrno("cannot reset the peak memory through", "/proc/self/clear_refs");
}

#if defined(__SANITIZE_ADDRESS__)
#define QORSTAT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORSTAT_TEST_ASAN 1
#endif
#endif

inline bool MeasuresHere() {
#ifdef QORSTAT_TEST_ASAN
  if (std::getenv("QORSTAT_TEST_MEASURING") != nullptr) return true;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string options = AsanOptionsWith("quarantine_size_mb=0");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) ThrowErrno("cannot fork for", filter);
  if (pid == 0) {
    ::setenv("QORSTAT_TEST_MEASURING", "1", 1);
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    ::unsetenv("GTEST_OUTPUT");
    ::execl("/proc/self/exe", "measuring-child", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test, run again with ASan's quarantine off, failed (status " << status << ")";
  return false;
#else
  return true;
#endif
}

}  // namespace qorstat_test
