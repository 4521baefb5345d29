// Whole runs of the command against the loopback test collector: the upload
// with its tries, the host identifier, and the sweep that ends every call.
// The collector decodes what it receives with its own form parser.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "collector.h"
#include "command_env.h"
#include "upload/send_stat.h"
#include "vand/log.h"
#include "vand/rpc.h"

namespace qorstat_test {
namespace {

constexpr const char* kStarted = "NOTICE: qorstat sender started for 'qorvand'";
constexpr const char* kCleaning = "NOTICE: Cleaning stat dir";
constexpr long kDay = 24 * 60 * 60;

std::string Failure(int attempt, const std::string& response = "") {
  return "WARNING: Failed to send 'qorvand' stats on " + std::to_string(attempt) + " try: '" + response + "'";
}

std::string Success(int attempt, int code) {
  return "NOTICE: Data for 'qorvand' successfully sent on " + std::to_string(attempt) + " try (code " +
         std::to_string(code) + ")";
}

std::string Removal(const std::string& stat) { return "NOTICE: File '" + stat + "' is too old. Remove it"; }

using Records = std::vector<std::string>;

// Makes `dir` the working directory of the test process until the end of the
// scope, however the scope is left, so that a failure cannot leave the tests
// after it in the wrong directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    EXPECT_FALSE(ec) << "cannot return to " << old_ << ": " << ec.message();
  }

 private:
  std::filesystem::path old_;
};

// Mounts the file `source` over the file `target` for as long as it lives, in
// a mount namespace of this test process's own (made at the first use, with
// nothing propagated out of it). The kernel refuses to remove a mount point
// (EBUSY) to every user, root included.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target) : target_(target) {
    static const bool private_namespace = [] {
      if (::unshare(CLONE_NEWNS) != 0) ThrowErrno("cannot make a mount namespace for", "this test");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ThrowErrno("cannot keep the mounts private:", "/");
      }
      return true;
    }();
    static_cast<void>(private_namespace);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ThrowErrno("cannot mount " + source + " over", target);
    }
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() { ::umount2(target_.c_str(), MNT_DETACH); }

 private:
  std::string target_;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandEnv env_;
};

TEST_F(CommandTest, SendsOnFirstTryAndDeletesTheFile) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "cpu=1&mem=2");

  const RunResult result = env_.Run({"qorvand", stat});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning}));
  EXPECT_FALSE(PathExists(env_ / stat));

  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/qorvand");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Expect"), "");
  EXPECT_EQ(r.body, "hostid=host-1&manager=qorvand&data=cpu%3D1%26mem%3D2");
  EXPECT_EQ(r.keys, (std::vector<std::string>{"hostid", "manager", "data"}));
  EXPECT_EQ(r.fields.at("data"), "cpu=1&mem=2");
}

TEST_F(CommandTest, ErrorStatusCountsAsSent) {
  Collector collector({.status = 500, .response = "broken"});
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat");

  EXPECT_EQ(env_.Run({"qorvand", stat}).exit_code, 0);
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Success(1, 500), kCleaning}));
  EXPECT_EQ(collector.Requests().size(), 1u);
  EXPECT_FALSE(PathExists(env_ / stat));
}

TEST_F(CommandTest, UnreachableCollectorGivesThreeFailuresAndStillDeletes) {
  // No collector: every connection is refused.
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat");
  const std::string stale = env_.AddStat("old.stat");
  SetMtime(env_ / stale, ::time(nullptr) - 4 * kDay);

  const RunResult result = env_.Run({"qorvand", stat});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Failure(1), Failure(2), Failure(3), kCleaning,
                                        "NOTICE: File '" + stale + "' is too old. Remove it"}));
  EXPECT_FALSE(PathExists(env_ / stat));
  EXPECT_FALSE(PathExists(env_ / stale));
}

TEST_F(CommandTest, FirstTryFailsSecondSucceeds) {
  Collector collector({.fail_first = 1});
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "x");

  EXPECT_EQ(env_.Run({"qorvand", stat}).exit_code, 0);
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Failure(1), Success(2, 200), kCleaning}));
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(CommandTest, EveryTryFailsAndTheFileIsStillDeleted) {
  struct Case {
    const char* name;
    CollectorOptions options;
    std::size_t requests;  // that reached the collector
    std::string response;  // the part of an answer that each failure record shows
  };
  const Case cases[] = {
      {"untrusted certificate", {.untrusted = true}, 0, ""},
      {"certificate for another host name", {.wrong_host = true}, 0, ""},
      {"answer cut short", {.mode = "partial", .response = "half an answer"}, 3, "half an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector(c.options);
    CommandEnv env;
    env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat");

    EXPECT_EQ(env.Run({"qorvand", stat}).exit_code, 0);
    EXPECT_EQ(env.LogRecords(), (Records{kStarted, Failure(1, c.response), Failure(2, c.response),
                                         Failure(3, c.response), kCleaning}));
    EXPECT_EQ(collector.Requests().size(), c.requests);
    EXPECT_FALSE(PathExists(env / stat));
  }
}

TEST_F(CommandTest, AwkwardContentArrivesExactly) {
  Collector collector;
  env_.SetHostId("host-1");
  std::string content;
  for (int byte = 0; byte < 256; ++byte) content.push_back(static_cast<char>(byte));
  content += "&=%+\r\n a=b&c=d%20+\n";
  const std::string stat = env_.AddStat("qor.raw.stat", content);

  EXPECT_EQ(env_.Run({"qorvandnode", stat}).exit_code, 0);
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].keys, (std::vector<std::string>{"hostid", "manager", "data"}));
  EXPECT_EQ(requests[0].fields.at("hostid"), "host-1");
  EXPECT_EQ(requests[0].fields.at("manager"), "qorvandnode");
  EXPECT_EQ(requests[0].fields.at("data"), content);
}

TEST_F(CommandTest, EmptyFileIsSent) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "");

  EXPECT_EQ(env_.Run({"qorvand", stat}).exit_code, 0);
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "hostid=host-1&manager=qorvand&data=");
  EXPECT_FALSE(PathExists(env_ / stat));
}

TEST_F(CommandTest, MissingHostIdIsCreatedOnceAndKept) {
  Collector collector;
  EXPECT_EQ(env_.Run({"qorvand", env_.AddStat("a.stat")}).exit_code, 0);
  EXPECT_EQ(env_.Run({"qorvand", env_.AddStat("b.stat")}).exit_code, 0);

  const std::string id = ReadFile(env_.HostIdPath());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  struct stat st {};
  ASSERT_EQ(::stat(env_.HostIdPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].fields.at("hostid"), id);
  EXPECT_EQ(requests[1].fields.at("hostid"), id);
}

TEST_F(CommandTest, HostIdIsSentTrimmedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    std::string sent;
  };
  const Case cases[] = {
      {"trailing newline", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"white space around", " \tid with space \r\n", "id with space"},
      {"empty", "", ""},
      {"only white space", "\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector;
    CommandEnv env;
    env.SetHostId(c.content);
    SetMtime(env.HostIdPath(), 1000000000);
    EXPECT_EQ(env.Run({"qorvand", env.AddStat("a.stat")}).exit_code, 0);
    const std::vector<Request> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fields.at("hostid"), c.sent);
    EXPECT_EQ(ReadFile(env.HostIdPath()), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(env.HostIdPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  }
}

TEST_F(CommandTest, HostIdThatCannotBeCreatedFailsEveryTry) {
  Collector collector;
  // "etc" is a regular file, so etc/machine-id can be neither made nor read.
  ::rmdir((env_ / "etc").c_str());
  WriteFile(env_ / "etc", "not a directory");
  const std::string stat = env_.AddStat("a.stat");

  EXPECT_EQ(env_.Run({"qorvand", stat}).exit_code, 0);
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Failure(1), Failure(2), Failure(3), kCleaning}));
  EXPECT_TRUE(collector.Requests().empty());
  EXPECT_FALSE(PathExists(env_ / stat));
}

TEST_F(CommandTest, ConcurrentRunsAgreeOnOneNewHostId) {
  Collector collector;
  constexpr int kRuns = 8;
  std::vector<std::thread> runs;
  std::vector<int> codes(kRuns, -1);
  for (int i = 0; i < kRuns; ++i) {
    const std::string stat = env_.AddStat("s" + std::to_string(i) + ".stat");
    runs.emplace_back([this, stat, &codes, i] { codes[i] = env_.Run({"qorvand", stat}).exit_code; });
  }
  for (std::thread& run : runs) run.join();
  EXPECT_EQ(codes, std::vector<int>(kRuns, 0));

  const std::string id = ReadFile(env_.HostIdPath());
  EXPECT_EQ(id.size(), 32u);
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRuns));
  for (const Request& r : requests) EXPECT_EQ(r.fields.at("hostid"), id);
}

TEST_F(CommandTest, UnreadableStatFileLeavesEverythingInPlace) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "secret");
  const std::string stale = env_.AddStat("old.stat");
  SetMtime(env_ / stale, ::time(nullptr) - 10 * kDay);
  // The unprivileged run owns the working directory but cannot read the
  // statistics file: as nobody (when the tests run as root), a file of root's;
  // without root's rights (another user, or root of a user namespace), a mode
  // of 0 is enough.
  ChownTree(env_.Path(), true);
  if (IsRoot()) {
    ASSERT_EQ(::chown((env_ / stat).c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod((env_ / stat).c_str(), 0), 0);

  const RunResult result = env_.Run({"qorvand", stat}, true);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "qorvandstat: cannot open '" + stat + "': Permission denied\n");
  EXPECT_TRUE(PathExists(env_ / stat));
  EXPECT_TRUE(PathExists(env_ / stale));
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted}));
  EXPECT_TRUE(collector.Requests().empty());
}

TEST_F(CommandTest, SweepStopsAtAFileItCannotRemove) {
  // No collector: the three tries fail at once, and the sweep runs after them.
  env_.SetHostId("host-1");
  std::vector<std::string> stale;
  for (int i = 0; i < 6; ++i) {
    stale.push_back(env_.AddStat("old" + std::to_string(i) + ".stat"));
    SetMtime(env_ / stale.back(), ::time(nullptr) - 5 * kDay);
  }
  // A stale file from outside the stat dir mounted over one of them: the
  // sweep takes it for a stale statistics file and fails to remove it.
  const std::string& blocked = stale[3];
  WriteFile(env_ / "blocker", "x");
  SetMtime(env_ / "blocker", ::time(nullptr) - 5 * kDay);
  const BindMount mount(env_ / "blocker", env_ / blocked);
  const std::string stat = env_.AddStat("a.stat");

  const RunResult result = env_.Run({"qorvand", stat});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The sweep meets the files in the order of the listing, whatever it is:
  // it removes each stale file until it meets the blocked one, and stops.
  const Records head = {kStarted, Failure(1), Failure(2), Failure(3), kCleaning};
  const Records records = env_.LogRecords();
  ASSERT_GE(records.size(), head.size() + 2) << ::testing::PrintToString(records);
  EXPECT_EQ(Records(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(records.back(), "WARNING: Failed to clear statdir");
  const Records removals(records.begin() + static_cast<std::ptrdiff_t>(head.size()), records.end() - 1);
  EXPECT_EQ(removals.back(), Removal(blocked));
  std::size_t matched = 0;
  for (const std::string& file : stale) {
    SCOPED_TRACE(file);
    const auto noticed = std::count(removals.begin(), removals.end(), Removal(file));
    EXPECT_LE(noticed, 1);
    matched += static_cast<std::size_t>(noticed);
    EXPECT_EQ(PathExists(env_ / file), noticed == 0 || file == blocked);
  }
  EXPECT_EQ(matched, removals.size()) << ::testing::PrintToString(removals);
}

TEST_F(CommandTest, SuccessIsNotLoggedWhenProgressIsOff) {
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

TEST_F(CommandTest, InstalledCommandRunsFromItsOwnPrefix) {
  Collector collector;
  TempDir prefixes;
  const std::string prefix = prefixes / "first";
  const RunResult install = qorstat_test::Run({QORSTAT_CMAKE, "--install", QORSTAT_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  for (const char* file : {"bin/qorvandstat", "lib/qorvandstat/qorvandstat.so", "lib/qorvandstat/libvand.so.1"}) {
    EXPECT_TRUE(PathExists(prefix + "/" + file)) << file;
  }

  // The prefix can move: the launcher finds the module from its own place,
  // whatever the working directory.
  const std::string moved = prefixes / "moved";
  std::filesystem::rename(prefix, moved);
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "installed");
  const RunResult result = env_.RunProgram(moved + "/bin/qorvandstat", {"qorvand", stat});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning}));
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].fields.at("data"), "installed");

  // Without its module the installed launcher fails; it never falls back to
  // the build tree's.
  std::filesystem::remove(moved + "/lib/qorvandstat/qorvandstat.so");
  const RunResult broken = env_.RunProgram(moved + "/bin/qorvandstat", {"qorvand", env_.AddStat("b.stat")});
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_EQ(broken.err.rfind("qorvandstat: cannot load the module '" + moved + "/bin/../lib/qorvandstat/qorvandstat.so'",
                             0),
            0u)
      << broken.err;
}

TEST_F(CommandTest, LinkToAFileInsideTheStatDirSendsItsTargetAndIsRemoved) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string target = env_.AddStat("target.data", "linked content");
  ASSERT_EQ(::symlink("target.data", (env_ / "var/qorstat/link.stat").c_str()), 0);

  const RunResult result = env_.Run({"qorvand", "var/qorstat/link.stat"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning}));
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at("data"), "linked content");
  EXPECT_FALSE(PathExists(env_ / "var/qorstat/link.stat"));
  EXPECT_EQ(ReadFile(env_ / target), "linked content");
}

TEST_F(CommandTest, FileThatVanishesAfterTheChecksIsNotSentAndTheSweepRuns) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat");
  const std::string stale = env_.AddStat("old.stat");
  SetMtime(env_ / stale, ::time(nullptr) - 4 * kDay);

  // The preloaded shim removes the statistics file when the command opens
  // its log, after the checks and before the upload. A sanitizer build
  // accepts a library loaded ahead of its run-time.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  RunOptions options{.cwd = env_.Path(),
                     .env = {{"LD_PRELOAD", QORSTAT_VANISH_SHIM},
                             {"QORSTAT_TEST_REMOVE_ON_LOG_OPEN", stat},
                             {"ASAN_OPTIONS", std::string(asan_options != nullptr ? asan_options : "") +
                                                  ":verify_asan_link_order=0"}}};
  const RunResult result = qorstat_test::Run({QORSTAT_LAUNCHER, "qorvand", stat}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, kCleaning, Removal(stale)}));
  EXPECT_TRUE(collector.Requests().empty());
  EXPECT_FALSE(PathExists(env_ / stat));
  EXPECT_FALSE(PathExists(env_ / stale));
}

}  // namespace
}  // namespace qorstat_test
