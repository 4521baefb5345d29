// The upload's steps called in this process, in a working directory of the
// command's layout (CommandEnv), with the real log: SendStat against the
// loopback test collector, and the host identifier.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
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
    qorstat::SendStat("qorvand", vand_file::HeldEntry(kStatDir, stat), client, log);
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
    qorstat::SendStat("qorvand", vand_file::HeldEntry(kStatDir, stat), client, log);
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

// write(2) failing with EIO from the `failing_write`th call on (0: never),
// as a disk may fail the log's record of a success.
int failing_write = 0;
int writes_seen = 0;

long WriteFailingFromThe(int fd, const void* data, std::size_t size) {
  if (failing_write != 0 && ++writes_seen >= failing_write) {
    errno = EIO;
    return -1;
  }
  return vand_file::DefaultSystemCalls().write(fd, data, size);
}

TEST_F(SendStatTest, ASuccessWhoseRecordCannotBeWrittenIsNotPostedAgain) {
  // The post is answered; then the log's record of it cannot be written.
  // The data is at the collector: it is neither posted again nor kept for
  // another run, and the failure leaves SendStat.
  struct Case {
    const char* name;
    int fails_from;  // the write that fails first, of the run's log
    Records records;
  };
  const Case cases[] = {
      {"on the first try", 1, {}},
      {"on the second try", 2, {Failure(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector({.fail_first = c.fails_from - 1});
    CommandEnv env;
    env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat", "sent once");
    std::string failure;
    {
      const ScopedCwd cwd(env.Path());
      vand_log::Init("qorvandstat", vand_log::kNotice);
      const vand_log::Module log("main", "qorvand");
      vand_rpc::HttpQuery client;
      client.AcceptAnyResponse();
      const vand_file::HeldEntry checked(kStatDir, stat);
      vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
      calls.write = &WriteFailingFromThe;
      writes_seen = 0;
      failing_write = c.fails_from;
      const ScopedSystemCalls scoped(calls);
      try {
        qorstat::SendStat("qorvand", checked, client, log);
      } catch (const vand_error::Error& e) {
        failure = e.what();
      }
      failing_write = 0;
    }
    EXPECT_EQ(failure, "cannot write to the log 'var/log/qorvandstat.log': Input/output error");
    const std::vector<Request> requests = collector.Requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.fails_from));
    EXPECT_EQ(requests.back().fields.at("data"), "sent once");
    EXPECT_EQ(env.LogRecords(), c.records);
    EXPECT_FALSE(PathExists(env / stat));
  }
}

TEST_F(SendStatTest, AFileThatAnotherRunHoldsOrTookIsLeftToIt) {
  // After the checks, another run takes the file (it is sending it), or has
  // sent and removed it already: this run sends nothing, says that it found
  // the file taken (and nothing of a file gone) and returns, for the sweep
  // to follow.
  struct Case {
    const char* name;
    bool locked;  // another run holds the lock; otherwise it removed the file
  };
  const Case cases[] = {{"held by another run", true}, {"taken by another run", false}};
  Collector collector;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandEnv env;
    env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat", "theirs");
    {
      const ScopedCwd cwd(env.Path());
      const vand_file::HeldEntry checked(kStatDir, stat);
      ASSERT_TRUE(checked.IsInside());
      const vand_file::HeldEntry other(kStatDir, stat);
      std::optional<vand_file::HeldFile> held;
      if (c.locked) {
        held.emplace(other.Take());
        ASSERT_EQ(held->GetState(), vand_file::HeldFile::State::kHeld);
      } else {
        std::filesystem::remove(stat);
      }
      vand_log::Init("qorvandstat", vand_log::kNotice);
      const vand_log::Module log("main", "qorvand");
      vand_rpc::HttpQuery client;
      client.AcceptAnyResponse();
      EXPECT_NO_THROW(qorstat::SendStat("qorvand", checked, client, log));
    }
    EXPECT_EQ(env.LogRecords(), c.locked ? Records{"NOTICE: File '" + stat + "' is taken by another run"} : Records{});
    EXPECT_EQ(PathExists(env / stat), c.locked);
  }
  EXPECT_TRUE(collector.Requests().empty());
}

// The runs' lock on a file system without locks, and a clock past every
// claim's lease.
int NoLocks(int, struct flock*) {
  errno = ENOLCK;
  return -1;
}
long AfterTheLease() { return static_cast<long>(::time(nullptr)) + 3600; }

TEST_F(SendStatTest, AFileThatAStoppedRunClaimedIsSentByALaterRunOnce) {
  // Where locks are missing, a run claims its file and stops before it
  // sends it. Once the claim's lease is over, the next run sends it with its
  // own panel name and removes it; a run after that finds nothing left.
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "claimed");
  const ScopedCwd cwd(env_.Path());
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.lock = &NoLocks;
  {
    const ScopedSystemCalls scoped(calls);
    const vand_file::HeldEntry stopped(kStatDir, stat);
    ASSERT_EQ(stopped.Take().GetState(), vand_file::HeldFile::State::kHeld);
  }
  ASSERT_FALSE(PathExists(env_ / stat));
  calls.now = &AfterTheLease;
  const ScopedSystemCalls scoped(calls);
  vand_log::Init("qorvandstat", vand_log::kNotice);
  const vand_log::Module log("main", "qorvand");
  vand_rpc::HttpQuery client;
  client.AcceptAnyResponse();
  for (int run = 0; run < 2; ++run)
    qorstat::SendAbandonedClaims("qorvandnode", vand_file::HeldEntry(kStatDir), client, log);
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at("data"), "claimed");
  EXPECT_EQ(requests[0].fields.at("manager"), "qorvandnode");
  const Records records = env_.LogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].starts_with("NOTICE: File 'var/qorstat/.claim-")) << records[0];
  EXPECT_TRUE(records[0].ends_with("' was claimed by a run that stopped. Send it")) << records[0];
  EXPECT_EQ(records[1], "NOTICE: Data for 'qorvandnode' successfully sent on 1 try (code 200)");
  EXPECT_EQ(ListNames(env_ / kStatDir), std::vector<std::string>{".qorvandstat.lock"});
}

// Removes the entry `stat` of `env`, to put another in its place.
void Unlink(const CommandEnv& env, const std::string& stat) { std::filesystem::remove(env / stat); }

// Renames `from` to `to`, both in `env`.
void Move(const CommandEnv& env, const std::string& from, const std::string& to) {
  std::filesystem::rename(env / from, env / to);
}

TEST_F(SendStatTest, WhatIsReadLiesInsideTheStatDirThatTheChecksSaw) {
  // The command's checks pass on a regular file in the stat dir, which the
  // run holds open from then on; then, before the upload, someone who may
  // write into the stat dir swaps the entry for something else, or someone
  // who may rename entries in var/ (or in the working directory) swaps the
  // stat dir or var/ itself. Only a file inside the stat dir that the checks
  // saw is read and sent, and only an entry of that stat dir is removed.
  struct Case {
    const char* name;
    // Changes the entry `stat` or the directories above it, in `env`.
    std::function<void(const CommandEnv& env, const std::string& stat)> swap_in;
    const char* sent;               // the data the collector gets; nullptr: no request
    const char* refusal;            // the failure's text after the path, when it fails
    std::vector<std::string> gone;  // entries that the run removes
  };
  const std::string outside = "it leads outside 'var/qorstat'";
  const Case cases[] = {
      // The entry swapped.
      {"link to a file outside",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         MakeSymlink("../../secret", env / stat);
       },
       nullptr,
       outside.c_str(),
       {}},
      {"absolute link to a file outside",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         MakeSymlink(env / "secret", env / stat);
       },
       nullptr,
       outside.c_str(),
       {}},
      {"link into a sibling named like the stat dir",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         WriteFile(env / "var/qorstatX/a.stat", "not for the collector");
         MakeSymlink("../qorstatX/a.stat", env / stat);
       },
       nullptr,
       outside.c_str(),
       {}},
      {"link out and back in through the stat dir's name",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         MakeSymlink("../qorstat/b.stat", env / stat);
       },
       nullptr,
       outside.c_str(),
       {}},
      {"link to a file inside",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         MakeSymlink("b.stat", env / stat);
       },
       "beside",
       nullptr,
       {"var/qorstat/a.stat"}},
      {"directory",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         MakeDirs(env / stat);
       },
       nullptr,
       "not a regular file",
       {}},
      {"fifo",
       [](const CommandEnv& env, const std::string& stat) {
         Unlink(env, stat);
         if (::mkfifo((env / stat).c_str(), 0600) != 0) ThrowErrno("cannot make the fifo", stat);
       },
       nullptr,
       "not a regular file",
       {}},
      // The stat dir swapped: the file is read from, and removed from, the
      // directory that the checks saw, under its new name.
      {"stat dir exchanged for a directory with a link outside",
       [](const CommandEnv& env, const std::string&) {
         Move(env, "var/qorstat", "var/checked");
         MakeDirs(env / "var/qorstat");
         MakeSymlink("../../secret", env / "var/qorstat/a.stat");
       },
       "checked",
       nullptr,
       {"var/checked/a.stat"}},
      {"stat dir exchanged for a directory with an absolute link outside",
       [](const CommandEnv& env, const std::string&) {
         Move(env, "var/qorstat", "var/checked");
         MakeDirs(env / "var/qorstat");
         MakeSymlink(env / "secret", env / "var/qorstat/a.stat");
       },
       "checked",
       nullptr,
       {"var/checked/a.stat"}},
      {"stat dir replaced by a link to /",
       [](const CommandEnv& env, const std::string&) {
         Move(env, "var/qorstat", "var/checked");
         MakeSymlink("/", env / "var/qorstat");
       },
       "checked",
       nullptr,
       {"var/checked/a.stat"}},
      {"stat dir replaced by a link to the outside file's directory",
       [](const CommandEnv& env, const std::string&) {
         Move(env, "var/qorstat", "var/checked");
         WriteFile(env / "outside/a.stat", "not for the collector");
         MakeSymlink("../outside", env / "var/qorstat");
       },
       "checked",
       nullptr,
       {"var/checked/a.stat"}},
      {"var replaced by a link to a directory with a stat dir of its own",
       [](const CommandEnv& env, const std::string&) {
         Move(env, "var", "var-checked");
         WriteFile(env / "outside/qorstat/a.stat", "not for the collector");
         MakeSymlink("outside", env / "var");
       },
       "checked",
       nullptr,
       {"var-checked/qorstat/a.stat"}},
  };
  Collector collector;
  std::size_t requests = 0;
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      CommandEnv env;
      env.SetHostId("host-1");
      WriteFile(env / "secret", "not for the collector", 0600);
      const std::string beside = env.AddStat("b.stat", "beside");
      const std::string stat = env.AddStat("a.stat", "checked");
      const auto listing = [&env] {
        std::vector<std::string> all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(env.Path())) {
          all.push_back(e.path().lexically_relative(env.Path()).string());
        }
        std::sort(all.begin(), all.end());
        return all;
      };
      std::string failure;
      std::vector<std::string> before;
      {
        const ScopedCwd cwd(env.Path());
        ASSERT_TRUE(vand_file::Exists(stat));
        const vand_file::HeldEntry checked(kStatDir, stat);
        ASSERT_TRUE(checked.IsInside() && vand_file::Info(stat, true).IsFile());
        c.swap_in(env, stat);
        MakeDirs(env / "var/log");
        before = listing();
        vand_log::Init("qorvandstat", vand_log::kNotice);
        const vand_log::Module log("main", "qorvand");
        vand_rpc::HttpQuery client;
        client.AcceptAnyResponse();
        try {
          qorstat::SendStat("qorvand", checked, client, log);
        } catch (const vand_error::Error& e) {
          failure = e.what();
        }
      }
      EXPECT_EQ(ReadFile(env / "secret"), "not for the collector");
      if (PathExists(env / beside)) {
        EXPECT_EQ(ReadFile(env / beside), "beside");
      }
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
      } else {
        EXPECT_EQ(failure, std::string("cannot read '") + stat + "': " + c.refusal);
        EXPECT_EQ(env.LogRecords(), Records{});
      }
      // Nothing but the entries named is removed: the link goes, its target
      // stays, and nothing outside the stat dir that the checks saw goes.
      std::vector<std::string> expected;
      std::copy_if(before.begin(), before.end(), std::back_inserter(expected), [&c](const std::string& entry) {
        return !entry.ends_with("log/qorvandstat.log") &&
               std::find(c.gone.begin(), c.gone.end(), entry) == c.gone.end();
      });
      std::vector<std::string> after = listing();
      std::erase_if(after, [](const std::string& entry) {
        return entry.ends_with("log/qorvandstat.log") || entry.ends_with("/.qorvandstat.lock");
      });
      EXPECT_EQ(after, expected);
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
