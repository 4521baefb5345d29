// The upload's steps called in this process, in a working directory of the
// command's layout (CommandEnv), with the real log: SendStat against the
// loopback test collector, and the host identifier.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "collector.h"
#include "command_env.h"
#include "log_records.h"
#include "peak_memory.h"
#include "system_call_stubs.h"
#include "upload/host_id.h"
#include "upload/send_stat.h"
#include "vand/log.h"
#include "vand/rpc.h"

namespace qorstat_test {
namespace {

using Records = std::vector<std::string>;

class SendStatTest : public ::testing::Test {
 protected:
  CommandEnv env_;
};

TEST_F(SendStatTest, SuccessIsNotLoggedWhenProgressIsOff) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "quiet");
  {
    const ScopedCwd cwd(env_.Path());
    vand_log::Init("qorvandstat", 4);
    const vand_log::Module log("main", "qorvand");
    vand_rpc::HttpQuery client;
    client.AcceptAnyResponse();
    qorstat::SendStat("qorvand", stat, client, log);
  }

  EXPECT_EQ(env_.LogRecords(), Records{});
  EXPECT_FALSE(PathExists(env_ / stat));
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].fields.at("data"), "quiet");
}

TEST_F(SendStatTest, AnEndlessAnswerFailsEachTryWithABoundedRecord) {
  if (!MeasuresHere()) return;
  Collector collector({.mode = "endless", .response = kAnswerUnit});
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "endless answer");
  long start_kib = 0;
  long peak_kib = 0;
  {
    // The upload as the command makes it, with the time-out of its tries
    // shortened from 20 s to keep the test short (and, should the answer
    // not be bounded, the memory it takes).
    const ScopedCwd cwd(env_.Path());
    vand_log::Init("qorvandstat", vand_log::kNotice);
    const vand_log::Module log("main", "qorvand");
    vand_rpc::HttpQuery client;
    client.AcceptAnyResponse();
    client.SetTimeout(1);
    ResetPeakMemory();
    start_kib = MemoryKib("VmRSS");
    qorstat::SendStat("qorvand", stat, client, log);
    peak_kib = MemoryKib("VmHWM");
  }
  const std::string kept = RepeatedResponse(kAnswerUnit, vand_rpc::kResponseLimit);
  // Compared without printing: a record that is not bounded is huge.
  const std::vector<std::string> records = env_.LogRecords();
  ASSERT_EQ(records.size(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string& record = records[static_cast<std::size_t>(attempt) - 1];
    EXPECT_TRUE(record == Failure(attempt, kept)) << record.substr(0, 200) << "... (" << record.size() << " bytes)";
  }
  std::istringstream lines(ReadFile(env_ / "var/log/qorvandstat.log"));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), vand_rpc::kResponseLimit + 200);
  }
  EXPECT_LT(peak_kib - start_kib, kAnswerSlackKib)
      << "peak " << peak_kib << " KiB, " << start_kib << " KiB at the start";
  EXPECT_EQ(collector.Requests().size(), 3u);
  EXPECT_FALSE(PathExists(env_ / stat));
}

TEST(HostIdTest, AnIdentifierThatAppearsBeforeThePublicationIsKept) {
  // The race of CommandTest.ConcurrentRunsAgreeOnOneNewHostId, made
  // certain: another run creates the identifier after this run found it
  // missing.
  CommandEnv env;
  std::string sent;
  {
    const ScopedCwd cwd(env.Path());
    {
      const ScopedRival rival({.path = "etc/machine-id", .content = "theirs\n", .mode = 0444});
      const ScopedSystemCalls calls(CallsAfterRival());
      EXPECT_NO_THROW(qorstat::EnsureHostId());
    }
    EXPECT_NO_THROW(sent = qorstat::ReadHostId());
  }
  EXPECT_EQ(sent, "theirs");
  EXPECT_EQ(ReadFile(env.HostIdPath()), "theirs\n");
  EXPECT_EQ(ListNames(env / "etc"), std::vector<std::string>{"machine-id"});
}

}  // namespace
}  // namespace qorstat_test
