// A guard against a call that never returns: a Watchdog ends this process
// when its scope is still running after its time, with a message naming what
// did not finish, so that a hang fails the test at once instead of at the
// test driver's limit. One at a time per process (it uses SIGALRM).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace qorstat_test {

// The exit status of a process that a Watchdog ended.
inline constexpr int kWatchdogExit = 124;

class Watchdog {
 public:
  // Arms the watch for `seconds`. At its end, writes "<what> did not finish
  // within <seconds> s" to standard error and exits with kWatchdogExit;
  // `what` is by default the current test, as Suite.Name.
  explicit Watchdog(unsigned seconds, const std::string& what = CurrentTest()) {
    // Made now: the signal handler may only write it out.
    const std::string message = what + " did not finish within " + std::to_string(seconds) + " s\n";
    message_size_ = message.copy(message_, sizeof message_);
    struct sigaction action {};
    action.sa_handler = &OnExpiry;
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(seconds);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { ::alarm(0); }

 private:
  static std::string CurrentTest() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test == nullptr ? std::string("the test program")
                           : std::string(test->test_suite_name()) + "." + test->name();
  }
  static void OnExpiry(int /*signal*/) {
    if (::write(STDERR_FILENO, message_, message_size_) < 0) ::_exit(kWatchdogExit);
    ::_exit(kWatchdogExit);
  }

  static inline char message_[512];
  static inline std::size_t message_size_ = 0;
};

}  // namespace qorstat_test
