// The upload's steps called in this process, in a working directory of the
// command's layout (CommandEnv), with the real log: SendStat against the
// loopback test collector, and the host identifier.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
#include "vand/error.h"
#include "vand/file.h"
#include "vand/log.h"
#include "vand/rpc.h"

namespace qorstat_test {
namespace {

using Records = std::vector<std::string>;

constexpr const char* kStatDir = "var/qorstat";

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
    qorstat::SendStat("qorvand", stat, kStatDir, client, log);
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
    qorstat::SendStat("qorvand", stat, kStatDir, client, log);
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

TEST_F(SendStatTest, WhatIsReadLiesInsideTheStatDirWhenItIsOpened) {
  // The command's checks pass on a regular file; then, before the upload,
  // someone who may write into the stat dir swaps the entry for something
  // else. Only a file inside the stat dir is read and sent.
  struct Case {
    const char* name;
    // Makes the entry `path` anew, in the working directory of `env`.
    std::function<void(const CommandEnv& env, const std::string& path)> swap_in;
    const char* sent;     // the data the collector gets; nullptr: no request
    const char* refusal;  // part of the failure's text, when it fails
  };
  const Case cases[] = {
      {"link to a file outside", [](const CommandEnv&, const std::string& path) { MakeSymlink("../../secret", path); },
       nullptr, "', outside 'var/qorstat'"},
      {"absolute link to a file outside",
       [](const CommandEnv& env, const std::string& path) { MakeSymlink(env / "secret", path); }, nullptr,
       "', outside 'var/qorstat'"},
      {"link to a file inside", [](const CommandEnv&, const std::string& path) { MakeSymlink("b.stat", path); },
       "beside", nullptr},
      {"directory", [](const CommandEnv&, const std::string& path) { MakeDirs(path); }, nullptr, "not a regular file"},
      {"fifo",
       [](const CommandEnv&, const std::string& path) {
         if (::mkfifo(path.c_str(), 0600) != 0) ThrowErrno("cannot make the fifo", path);
       },
       nullptr, "not a regular file"},
  };
  Collector collector;
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandEnv env;
    env.SetHostId("host-1");
    WriteFile(env / "secret", "not for the collector", 0600);
    const std::string beside = env.AddStat("b.stat", "beside");
    const std::string stat = env.AddStat("a.stat", "checked");
    std::string failure;
    {
      const ScopedCwd cwd(env.Path());
      ASSERT_TRUE(vand_file::Exists(stat) && vand_file::IsChild(kStatDir, stat) &&
                  vand_file::Info(stat, true).IsFile());
      std::filesystem::remove(env / stat);
      c.swap_in(env, env / stat);
      vand_log::Init("qorvandstat", vand_log::kNotice);
      const vand_log::Module log("main", "qorvand");
      vand_rpc::HttpQuery client;
      client.AcceptAnyResponse();
      try {
        qorstat::SendStat("qorvand", stat, kStatDir, client, log);
      } catch (const vand_error::Error& e) {
        failure = e.what();
      }
    }
    EXPECT_EQ(ReadFile(env / "secret"), "not for the collector");
    EXPECT_EQ(ReadFile(env / beside), "beside");
    const std::vector<Request> received = collector.Requests();
    const std::vector<Request> new_requests(received.begin() + static_cast<std::ptrdiff_t>(requests), received.end());
    requests = received.size();
    std::vector<std::string> data;
    data.reserve(new_requests.size());
    for (const Request& r : new_requests) data.push_back(r.fields.at("data"));
    EXPECT_EQ(data, c.sent != nullptr ? std::vector<std::string>{c.sent} : std::vector<std::string>{});
    if (c.sent != nullptr) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(env.LogRecords(), Records{Success(1, 200)});
      // The link goes, its target stays.
      EXPECT_FALSE(PathExists(env / stat));
    } else {
      EXPECT_NE(failure.find(std::string("cannot read '") + stat + "': "), std::string::npos) << failure;
      EXPECT_NE(failure.find(c.refusal), std::string::npos) << failure;
      EXPECT_EQ(env.LogRecords(), Records{});
      struct stat st {};
      EXPECT_EQ(::lstat((env / stat).c_str(), &st), 0) << "the entry is left in place";
    }
  }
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
