// The command bounds each try to 20 seconds: against a collector that takes
// the request and never answers, the first try fails about 20 s after the
// start. The run is stopped as soon as that first failure is logged, so the
// test takes one try's time, not three.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "collector.h"
#include "command_env.h"
#include "log_records.h"

namespace qorstat_test {
namespace {

using Clock = std::chrono::steady_clock;

// Wide margins around the 20 s: the bound is what matters, not its precision.
constexpr std::chrono::seconds kEarliest{19};
constexpr std::chrono::seconds kLatest{40};
// Longer than kLatest: the test gives up waiting for the first failure then.
constexpr std::chrono::seconds kGiveUp{45};

// The process id in the first record of the log at `path`, 0 if none yet:
// the records read "<time> [<pid>] <channel> ...".
pid_t LoggedPid(const std::string& path) {
  if (!PathExists(path)) return 0;
  const std::string log = ReadFile(path);
  const std::size_t open = log.find(" [");
  const std::size_t close = log.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(log.substr(open + 2, close - open - 2)));
}

TEST(CommandTimeoutTest, EachTryEndsAfterTwentySeconds) {
  Collector collector({.mode = "stall"});
  CommandEnv env;
  env.SetHostId("host-1");
  const std::string stat = env.AddStat("a.stat");
  const std::string log = env / "var/log/qorvandstat.log";

  const Clock::time_point start = Clock::now();
  RunResult result;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    result = env.Run({"qorvand", stat});
    ended.store(true);
  });
  Clock::duration first_failure{};
  std::vector<std::string> records;
  while (Clock::now() - start < kGiveUp) {
    records = ReadLogRecords(log);
    if (records.size() >= 2) {
      first_failure = Clock::now() - start;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The launcher is the logging process and leads its own process group.
  const pid_t pid = LoggedPid(log);
  if (pid > 0 && !ended.load()) ::kill(-pid, SIGKILL);
  run.join();

  ASSERT_EQ(records, (std::vector<std::string>{kStarted, Failure(1)}))
      << "no failure record within " << kGiveUp.count() << " s";
  EXPECT_GE(first_failure, kEarliest);
  EXPECT_LE(first_failure, kLatest);
  EXPECT_EQ(result.signal, SIGKILL) << "the run ended by itself: " << result.err;
  // The first try's request, and the second's if it went out before the stop.
  EXPECT_GE(collector.Requests().size(), 1u);
}

}  // namespace
}  // namespace qorstat_test
