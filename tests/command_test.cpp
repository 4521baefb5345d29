// Whole runs of the command against the loopback test collector: the upload
// with its tries, the host identifier, and the sweep that ends every call.
// The collector decodes what it receives with its own form parser. (The
// upload's own steps, called in this process, are tested in upload_test.)
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector.h"
#include "command_env.h"
#include "descriptors.h"
#include "log_records.h"
#include "peak_memory.h"

namespace qorstat_test {
namespace {

constexpr long kDay = 24 * 60 * 60;

using Records = std::vector<std::string>;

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

// Runs the launcher with `args` in `env`'s directory, with the library `shim`
// preloaded and the variables `extra` added. A sanitizer build is told to
// accept a library loaded ahead of its run-time.
RunResult RunPreloaded(const CommandEnv& env, const char* shim, const std::vector<std::string>& args,
                       std::vector<std::pair<std::string, std::string>> extra = {}, int closed_fd = -1) {
  extra.emplace_back("LD_PRELOAD", shim);
  extra.emplace_back("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0"));
  std::vector<std::string> argv{QORSTAT_LAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  return qorstat_test::Run(argv, {.cwd = env.Path(), .env = std::move(extra), .closed_fd = closed_fd});
}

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
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Failure(1), Failure(2), Failure(3), kCleaning, Removal(stale)}));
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
    EXPECT_EQ(env.LogRecords(),
              (Records{kStarted, Failure(1, c.response), Failure(2, c.response), Failure(3, c.response), kCleaning}));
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
  // The file is read before the identifier is made sure of: without one, an
  // unreadable file leaves it absent.
  for (const bool has_host_id : {true, false}) {
    SCOPED_TRACE(has_host_id ? "with a host identifier" : "without a host identifier");
    CommandEnv env;
    if (has_host_id) env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat", "secret");
    const std::string stale = env.AddStat("old.stat");
    SetMtime(env / stale, ::time(nullptr) - 10 * kDay);
    // The unprivileged run owns the working directory (etc/ too, where it
    // could create the identifier) but cannot read the statistics file, of
    // its own, with the mode 0 (as nobody when the tests run as root).
    ChownTree(env.Path(), true);
    ASSERT_EQ(::chmod((env / stat).c_str(), 0), 0);

    const RunResult result = env.Run({"qorvand", stat}, true);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "qorvandstat: cannot open '" + stat + "': Permission denied\n");
    EXPECT_TRUE(PathExists(env / stat));
    EXPECT_TRUE(PathExists(env / stale));
    EXPECT_EQ(env.LogRecords(), (Records{kStarted}));
    EXPECT_TRUE(collector.Requests().empty());
    EXPECT_EQ(ListNames(env / "etc"),
              has_host_id ? std::vector<std::string>{"machine-id"} : std::vector<std::string>{});
  }
}

TEST_F(CommandTest, SweepStopsAtAFileItCannotRemove) {
  if (!CanMakeMountNamespaces())
    GTEST_SKIP() << "needs a mount namespace of its own for a mount point, which this build does not give";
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
  EXPECT_EQ(records.back(), kClearFailed);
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
  EXPECT_EQ(
      broken.err.rfind("qorvandstat: cannot load the module '" + moved + "/bin/../lib/qorvandstat/qorvandstat.so'", 0),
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

// How hosts lay out the stat dir: kept elsewhere and linked in as
// var/qorstat, or all of var/ linked in; FILE given by the path through the
// link or by the link's target.
struct StatDirLayout {
  const char* name;
  const char* real;  // where the stat dir really lies
  void (*lay_out)(const CommandEnv& env);
  const char* file;  // FILE on the command line
  // The link is absolute: it leads to '/', root's, which only a run as root
  // may follow from an entry of another user's.
  bool absolute = false;
};
const StatDirLayout kLinkedLayouts[] = {
    {"stat dir a link", "srv/stats",
     [](const CommandEnv& env) {
       std::filesystem::rename(env / "var/qorstat", env / "srv/stats");
       MakeSymlink("../srv/stats", env / "var/qorstat");
     },
     "var/qorstat/a.stat"},
    {"stat dir an absolute link, FILE by its target", "srv/stats",
     [](const CommandEnv& env) {
       std::filesystem::rename(env / "var/qorstat", env / "srv/stats");
       MakeSymlink(env / "srv/stats", env / "var/qorstat");
     },
     "srv/stats/a.stat", true},
    {"var a link", "srv/var/qorstat",
     [](const CommandEnv& env) {
       std::filesystem::rename(env / "var", env / "srv/var");
       MakeSymlink("srv/var", env / "var");
     },
     "var/qorstat/a.stat"},
};

// Lays out the stat dir of `env` as `layout` says, holding a.stat with
// `content` and a stale old.stat; returns old.stat's path.
std::string LayOutStatDir(CommandEnv& env, const StatDirLayout& layout, const std::string& content) {
  env.SetHostId("host-1");
  env.AddStat("a.stat", content);
  std::string stale = env.AddStat("old.stat");
  SetMtime(env / stale, ::time(nullptr) - 4 * kDay);
  MakeDirs(env / "srv");
  layout.lay_out(env);
  return stale;
}

TEST_F(CommandTest, AStatDirReachedThroughALinkIsReadAndSwept) {
  // A file given by the path through the link, or by the link's target, is
  // sent and removed, and the sweep goes through the link too. An absolute
  // link of a user other than root leads into root's '/': a run as that user
  // refuses it before anything is sent or removed.
  for (const StatDirLayout& c : kLinkedLayouts) {
    SCOPED_TRACE(c.name);
    Collector collector;
    CommandEnv env;
    const std::string stale = LayOutStatDir(env, c, "through a link");

    const RunResult result = env.Run({"qorvand", c.file});
    if (c.absolute && ::geteuid() != 0) {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.err, "qorvandstat: cannot open directory 'var/qorstat': 'var/qorstat' (owned by user " +
                                std::to_string(::geteuid()) +
                                ") leads to '/' (owned by user 0), and only root's entries may lead into another "
                                "user's\n");
      EXPECT_EQ(env.LogRecords(), Records{});
      EXPECT_TRUE(collector.Requests().empty());
      EXPECT_EQ(ReadFile(env / c.file), "through a link");
      EXPECT_TRUE(PathExists(env / stale));
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(env.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning, Removal(stale)}));
    const std::vector<Request> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fields.at("data"), "through a link");
    EXPECT_EQ(ListNames(env / c.real), std::vector<std::string>{".qorvandstat.lock"});
  }
}

TEST_F(CommandTest, NoNameIsLookedUpThroughTheStatDirOnceItIsHeld) {
  // Every file system call of a run, traced by strace: once the stat dir is
  // open, no call names a path through it (by "var/qorstat" or by the
  // directory it leads to); the checks, the open, the lock, the removal, the
  // second existence test and the sweep all start from the descriptor. For
  // the plain stat dir and each layout that hosts use.
  std::vector<StatDirLayout> layouts = {
      {"stat dir in var", "var/qorstat", [](const CommandEnv&) {}, "var/qorstat/a.stat"}};
  layouts.insert(layouts.end(), std::begin(kLinkedLayouts), std::end(kLinkedLayouts));
  for (const StatDirLayout& c : layouts) {
    SCOPED_TRACE(c.name);
    // Refused as another user than root: the test above.
    if (c.absolute && ::geteuid() != 0) continue;
    Collector collector;
    CommandEnv env;
    const std::string stale = LayOutStatDir(env, c, "traced");
    // The other name of the stat dir, where it lies behind a link.
    const std::string other = c.real == std::string_view("var/qorstat") ? "" : c.real;

    const std::string trace = env / "trace";
    const RunResult result = qorstat_test::Run(
        {"strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,unlinkat", QORSTAT_LAUNCHER, "qorvand", c.file},
        // LeakSanitizer, in a sanitizer build, cannot work under ptrace.
        {.cwd = env.Path(), .env = {{"ASAN_OPTIONS", AsanOptionsWith("detect_leaks=0")}}});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(env.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning, Removal(stale)}));
    EXPECT_EQ(collector.Requests().size(), 1u);

    std::istringstream calls(ReadFile(trace));
    bool held = false;
    int beneath = 0;  // removals from a descriptor: the file's and the stale file's
    for (std::string line; std::getline(calls, line);) {
      if (!held) {
        // The walk's open of the stat dir's last component.
        held = line.find("\"qorstat\"") != std::string::npos && line.find("O_PATH") != std::string::npos;
        continue;
      }
      // A link read from its descriptor names no path; what it says is the
      // walk's to follow by the rules.
      if (line.find("readlinkat(") != std::string::npos && line.find(", \"\", ") != std::string::npos) continue;
      EXPECT_EQ(line.find("var/qorstat"), std::string::npos) << line;
      if (!other.empty()) {
        EXPECT_EQ(line.find(other), std::string::npos) << line;
      }
      if (line.find("unlinkat(AT_FDCWD") == std::string::npos && line.find("unlinkat(") != std::string::npos &&
          line.find(".stat\"") != std::string::npos) {
        ++beneath;
      }
    }
    EXPECT_TRUE(held) << "no open of the stat dir traced";
    EXPECT_EQ(beneath, 2);
  }
}

TEST_F(CommandTest, ARootRunFollowsNoEntryOfAnotherUserIntoSomeoneElses) {
  // A user who owns var/ (and var/log, and the stat dir, as on a host whose
  // panel user owns all below var/) links its names into root's files: the
  // run refuses before it opens, creates, sends or removes anything, names
  // the step and both owners, and leaves the statistics file. The same host
  // without the links works.
  if (!IsRoot()) GTEST_SKIP() << "needs root: makes the entries of another user (nobody) with chown";
  const std::string user = std::to_string(UnprivilegedIds().first);
  struct Case {
    const char* name;
    std::function<void(const CommandEnv&)> lay_out;  // after var/ is the user's
    const char* refusal;                             // the message's reason; nullptr: the run works
  };
  const std::string log_refused =
      "cannot open the log 'var/log/qorvandstat.log': 'var/log/qorvandstat.log' (owned by user " + user +
      ") leads to '/' (owned by user 0)";
  const std::string dir_refused =
      "cannot open directory 'var/qorstat': 'var/qorstat' (owned by user " + user + ") leads to '/' (owned by user 0)";
  const std::string up_refused =
      "cannot open directory 'var/qorstat': 'var' (owned by user " + user + ") leads to 'var/..' (owned by user 0)";
  const std::string relative_log_refused =
      "cannot open the log 'var/log/qorvandstat.log': 'var/log/qorvandstat.log' (owned by user " + user +
      ") leads to 'var/log/..' (owned by user 0)";
  const std::string relative_id_refused =
      "cannot open 'etc/machine-id': 'etc/machine-id' (owned by user " + user + ") leads to 'etc/..' (owned by user 0)";
  // Root's var/ (or etc/) whose directory below is root's too but open to
  // all to write (sticky), where the user puts a link of theirs.
  const auto open_to_all = [](const CommandEnv& env, const std::string& dir) {
    ChownTree(env / "var", false);
    ChownTree(env / "var/qorstat", true);
    ASSERT_EQ(::chmod((env / dir).c_str(), 01777), 0);
  };
  const auto link = [](const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    const auto [uid, gid] = UnprivilegedIds();
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  };
  const Case cases[] = {
      {"the log the user's link to a missing file in a root-only directory",
       [&](const CommandEnv& env) { link(env / "root-only/made.log", env / "var/log/qorvandstat.log"); },
       log_refused.c_str()},
      {"the log the user's link to a root-only file",
       [&](const CommandEnv& env) { link(env / "root-only/secret", env / "var/log/qorvandstat.log"); },
       log_refused.c_str()},
      {"the log the user's link to a device",
       [&](const CommandEnv& env) { link("/dev/zero", env / "var/log/qorvandstat.log"); }, log_refused.c_str()},
      {"the stat dir the user's link to a root-only directory",
       [&](const CommandEnv& env) {
         std::filesystem::remove_all(env / "var/qorstat");
         link(env / "root-only", env / "var/qorstat");
       },
       dir_refused.c_str()},
      {"the stat dir the user's link up and into a root-only directory",
       [&](const CommandEnv& env) {
         std::filesystem::remove_all(env / "var/qorstat");
         link("../root-only", env / "var/qorstat");
       },
       up_refused.c_str()},
      {"the log, in root's var/log open to all, the user's relative link into a root-only file",
       [&](const CommandEnv& env) {
         open_to_all(env, "var/log");
         link("../../root-only/secret", env / "var/log/qorvandstat.log");
       },
       relative_log_refused.c_str()},
      {"the host identifier, in root's etc/ open to all, the user's relative link into a root-only file",
       [&](const CommandEnv& env) {
         open_to_all(env, "etc");
         std::filesystem::remove(env / "etc/machine-id");
         link("../root-only/secret", env / "etc/machine-id");
       },
       relative_id_refused.c_str()},
      {"no link: the user's var/ and all below it", [](const CommandEnv&) {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector;
    CommandEnv env;
    env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat", "the user's");
    MakeDirs(env / "var/log");
    ChownTree(env / "var", true);
    // Root's own, where only root may look.
    WriteFile(env / "root-only/a.stat", "root's", 0600);
    WriteFile(env / "root-only/old.stat", "root's stale", 0600);
    SetMtime(env / "root-only/old.stat", ::time(nullptr) - 10 * kDay);
    WriteFile(env / "root-only/secret", "root's secret", 0600);
    ASSERT_EQ(::chmod((env / "root-only").c_str(), 0700), 0);
    c.lay_out(env);

    const RunResult result = env.Run({"qorvand", stat});
    std::vector<std::string> root_only = ListNames(env / "root-only");
    EXPECT_EQ(root_only, (std::vector<std::string>{"a.stat", "old.stat", "secret"}));
    EXPECT_EQ(ReadFile(env / "root-only/secret"), "root's secret");
    EXPECT_EQ(ReadFile(env / "root-only/a.stat"), "root's");
    if (c.refusal != nullptr) {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.err.rfind(std::string("qorvandstat: ") + c.refusal, 0), 0u) << result.err;
      EXPECT_TRUE(collector.Requests().empty());
      // The user's file stays where the stat dir is still the user's.
      if (std::string_view(c.name).find("stat dir") == std::string_view::npos) {
        EXPECT_EQ(ReadFile(env / stat), "the user's");
      }
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(env.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning}));
    EXPECT_FALSE(PathExists(env / stat));
    // What the root run made below the user's var/ is the user's: the log,
    // and the runs' lock file.
    for (const char* made : {"var/log/qorvandstat.log", "var/qorstat/.qorvandstat.lock"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((env / made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, UnprivilegedIds().first) << made;
    }
  }
}

TEST_F(CommandTest, WhatAReaderLocksKeepsNoFileFromBeingSent) {
  // Whoever may read the statistics file and the log takes every lock that
  // reading allows, on both, and holds them through the run: the file is
  // sent and removed all the same, and the records are written.
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "read by others");
  MakeDirs(env_ / "var/log");
  WriteFile(env_ / "var/log/qorvandstat.log", "");
  std::vector<UniqueFd> held;
  for (const std::string& path : {env_ / stat, env_ / "var/log/qorvandstat.log"}) {
    UniqueFd flocked(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(flocked.Valid());
    ASSERT_EQ(::flock(flocked.Get(), LOCK_EX | LOCK_NB), 0) << path;
    UniqueFd read_locked(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_locked.Valid());
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(read_locked.Get(), F_OFD_SETLK, &whole), 0) << path;
    held.push_back(std::move(flocked));
    held.push_back(std::move(read_locked));
  }
  const RunResult result = env_.Run({"qorvand", stat});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, Success(1, 200), kCleaning}));
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].fields.at("data"), "read by others");
  EXPECT_FALSE(PathExists(env_ / stat));
}

TEST_F(CommandTest, FileThatVanishesAfterTheChecksIsNotSentAndTheSweepRuns) {
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat");
  const std::string stale = env_.AddStat("old.stat");
  SetMtime(env_ / stale, ::time(nullptr) - 4 * kDay);

  // The preloaded shim removes the statistics file when the command opens
  // its log, after the checks and before the upload.
  const RunResult result =
      RunPreloaded(env_, QORSTAT_LOG_OPEN_SHIM, {"qorvand", stat}, {{"QORSTAT_TEST_REMOVE_ON_LOG_OPEN", stat}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted, kCleaning, Removal(stale)}));
  EXPECT_TRUE(collector.Requests().empty());
  EXPECT_FALSE(PathExists(env_ / stat));
  EXPECT_FALSE(PathExists(env_ / stale));
}

TEST_F(CommandTest, OverlappingRunsOnOneFileSendItOnce) {
  // Overlapping jobs of the panel start several runs for one statistics
  // file; the preloaded shim holds each one after its checks until all of
  // them are there, and releases them together. One run sends the file; the
  // others find it taken, or already gone, and end as a run that got past
  // its checks ends: status 0, after the sweep, with nothing on standard
  // error.
  constexpr int kRuns = 4;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Collector collector;
    CommandEnv env;
    env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat", "once");
    MakeDirs(env / "gate");
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&env, &stat, &results, i] {
        results[static_cast<std::size_t>(i)] = RunPreloaded(env, QORSTAT_LOG_OPEN_SHIM, {"qorvand", stat},
                                                            {{"QORSTAT_TEST_WAIT_ON_LOG_OPEN", env / "gate"}});
      });
    }
    // Every run waits at the gate before any goes on.
    for (int waited = 0; ListNames(env / "gate").size() < kRuns && waited < 60000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ListNames(env / "gate").size(), static_cast<std::size_t>(kRuns));
    WriteFile(env / "gate/go", "");
    for (std::thread& run : runs) run.join();

    for (const RunResult& result : results) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }
    const std::vector<Request> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fields.at("data"), "once");
    Records records = env.LogRecords();
    // A run that finds the file taken says so; one that comes after finds it
    // gone, and says nothing.
    const auto taken = std::erase(records, "NOTICE: File '" + stat + "' is taken by another run");
    EXPECT_LE(taken, static_cast<std::size_t>(kRuns - 1));
    std::sort(records.begin(), records.end());
    Records expected(kRuns, kStarted);
    expected.insert(expected.end(), kRuns, kCleaning);
    expected.push_back(Success(1, 200));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected);
    EXPECT_FALSE(PathExists(env / stat));
  }
}

TEST_F(CommandTest, ALinkOutOfTheStatDirSwappedInAfterTheChecksIsNotRead) {
  Collector collector;
  env_.SetHostId("host-1");
  WriteFile(env_ / "secret", "not for the collector", 0600);
  const std::string stat = env_.AddStat("a.stat");
  const std::string stale = env_.AddStat("old.stat");
  SetMtime(env_ / stale, ::time(nullptr) - 4 * kDay);

  // The preloaded shim puts a link to a file outside the stat dir in place of
  // the statistics file when the command opens its log, after the checks.
  const RunResult result =
      RunPreloaded(env_, QORSTAT_LOG_OPEN_SHIM, {"qorvand", stat},
                   {{"QORSTAT_TEST_REMOVE_ON_LOG_OPEN", stat}, {"QORSTAT_TEST_LINK_ON_LOG_OPEN", "../../secret"}});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "qorvandstat: cannot read '" + stat + "': it leads outside 'var/qorstat'\n");
  EXPECT_EQ(env_.LogRecords(), (Records{kStarted}));
  EXPECT_TRUE(collector.Requests().empty());
  // Everything stays for a look: the link, its target, the stale file.
  EXPECT_EQ(ReadFile(env_ / stat), "not for the collector");
  EXPECT_TRUE(PathExists(env_ / stale));
}

TEST_F(CommandTest, AStatDirExchangedAfterTheChecksSendsOnlyWhatTheChecksSaw) {
  // Whoever may rename entries in var/ exchanges the stat dir, when the run
  // opens its log (after its checks), for another entry: a directory whose
  // a.stat links to a file outside, a link to /, or a link to the directory
  // of a file outside named like the statistics file. Nothing outside
  // reaches the collector; what is sent is the file that the checks saw, in
  // the directory that was the stat dir, and only it is removed: the second
  // existence test too looks beneath the directory held.
  struct Case {
    const char* name;
    void (*prepare)(const CommandEnv& env);  // makes var/other
    const char* sent;                        // nullptr: nothing
  };
  const Case cases[] = {
      {"a directory with a link outside",
       [](const CommandEnv& env) {
         MakeDirs(env / "var/other");
         MakeSymlink("../../secret", env / "var/other/a.stat");
       },
       "checked"},
      {"a link to /", [](const CommandEnv& env) { MakeSymlink("/", env / "var/other"); }, "checked"},
      {"a link to the outside file's directory",
       [](const CommandEnv& env) {
         WriteFile(env / "outside/a.stat", "not for the collector");
         MakeSymlink("../outside", env / "var/other");
       },
       "checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector;
    CommandEnv env;
    env.SetHostId("host-1");
    WriteFile(env / "secret", "not for the collector", 0600);
    const std::string stat = env.AddStat("a.stat", "checked");
    c.prepare(env);

    const RunResult result = RunPreloaded(
        env, QORSTAT_LOG_OPEN_SHIM, {"qorvand", stat},
        {{"QORSTAT_TEST_REMOVE_ON_LOG_OPEN", "var/qorstat"}, {"QORSTAT_TEST_EXCHANGE_ON_LOG_OPEN", "var/other"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> data;
    for (const Request& r : collector.Requests()) data.push_back(r.fields.at("data"));
    EXPECT_EQ(data, c.sent != nullptr ? std::vector<std::string>{c.sent} : std::vector<std::string>{});
    EXPECT_EQ(env.LogRecords(),
              (c.sent != nullptr ? Records{kStarted, Success(1, 200), kCleaning} : Records{kStarted, kCleaning}));
    // The stat dir that the checks saw is var/other now.
    EXPECT_EQ(PathExists(env / "var/other/a.stat"), c.sent == nullptr);
    EXPECT_EQ(ReadFile(env / "secret"), "not for the collector");
    if (PathExists(env / "outside/a.stat")) {
      EXPECT_EQ(ReadFile(env / "outside/a.stat"), "not for the collector");
    }
  }
}

TEST_F(CommandTest, AClosedStandardDescriptorIsTakenByNoFile) {
  if (!CanMakeMountNamespaces())
    GTEST_SKIP() << "needs a mount namespace of its own for a mount point, which this build does not give";
  // Started with 0, 1 or 2 closed, the command finds /dev/null there, and
  // the log, opened on the lowest free descriptor otherwise, takes none of
  // them: the launcher's message about a file it cannot remove goes to
  // standard error, or nowhere, never into the log.
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    Collector collector;
    CommandEnv env;
    env.SetHostId("host-1");
    const std::string stat = env.AddStat("a.stat", "sent");
    // A file mounted over the statistics file: it is sent, then its removal
    // fails (EBUSY).
    WriteFile(env / "blocker", "sent");
    const BindMount mount(env / "blocker", env / stat);

    const RunResult result = RunPreloaded(env, QORSTAT_LOG_OPEN_SHIM, {"qorvand", stat},
                                          {{"QORSTAT_TEST_DESCRIBE_ON_LOG_OPEN", env / "descriptors"}}, closed);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, closed == 2 ? "" : "qorvandstat: cannot remove '" + stat + "': Device or resource busy\n");
    EXPECT_EQ(env.LogRecords(), (Records{kStarted, Success(1, 200)}));
    std::istringstream descriptors(ReadFile(env / "descriptors"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(descriptors, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    // /dev/null is there, open for writing on 1 and 2, so that what is
    // written there is discarded rather than failing. Under an emulator to
    // which binfmt_misc hands the program as an open file (qemu-user, for
    // another architecture), the program itself holds descriptor 0 before
    // the launcher starts.
    const std::string& seen = lines[static_cast<std::size_t>(closed)];
    const std::string launcher = std::filesystem::canonical(QORSTAT_LAUNCHER).string();
    const std::string null = std::to_string(closed) + " -> /dev/null";
    if (closed == 0) {
      EXPECT_TRUE(seen == null + " (writable)" || seen == "0 -> " + launcher) << seen;
    } else {
      EXPECT_EQ(seen, null + " (writable)");
    }
    EXPECT_EQ(collector.Requests().size(), 1u);
  }
}

TEST_F(CommandTest, AFifoAtTheLogsPathEndsTheRunAtOnce) {
  // Nobody reads the FIFO: opening it to write would wait for a reader.
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "kept");
  MakeDirs(env_ / "var/log");
  ASSERT_EQ(::mkfifo((env_ / "var/log/qorvandstat.log").c_str(), 0644), 0);

  const RunResult result =
      qorstat_test::Run({QORSTAT_LAUNCHER, "qorvand", stat}, {.cwd = env_.Path(), .timeout_seconds = 10});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "qorvandstat: cannot open the log 'var/log/qorvandstat.log': not a regular file\n");
  EXPECT_EQ(ReadFile(env_ / stat), "kept");
  EXPECT_TRUE(collector.Requests().empty());
}

TEST_F(CommandTest, TheFileSizeLimitFailsTheRunAndCutsNoRecordOfTheNext) {
  // Under a file size limit (ulimit -f 1: 1,024 bytes) that the log reaches
  // within the first record, the write fails instead of the limit's signal
  // ending the run: status 2 with the reason, the statistics file kept,
  // nothing sent. The next run's records each begin a line of their own.
  Collector collector;
  env_.SetHostId("host-1");
  const std::string stat = env_.AddStat("a.stat", "kept");
  const std::string earlier = std::string(1000, 'x') + "\n";
  WriteFile(env_ / "var/log/qorvandstat.log", earlier);

  const RunResult limited =
      qorstat_test::Run({QORSTAT_LAUNCHER, "qorvand", stat}, {.cwd = env_.Path(), .file_size_limit = 1024});
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.exit_code, 2);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err, "qorvandstat: cannot write to the log 'var/log/qorvandstat.log': File too large\n");
  EXPECT_EQ(ReadFile(env_ / stat), "kept");
  EXPECT_TRUE(collector.Requests().empty());
  const std::string cut = ReadFile(env_ / "var/log/qorvandstat.log");
  ASSERT_EQ(cut.size(), 1024u);
  EXPECT_EQ(cut.substr(0, earlier.size()), earlier);

  const RunResult next = env_.Run({"qorvand", stat});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const std::string log = ReadFile(env_ / "var/log/qorvandstat.log");
  ASSERT_GT(log.size(), cut.size());
  EXPECT_EQ(log.substr(0, cut.size()), cut);
  // The part of a record that the limit left stays a line of its own; the
  // records after it are whole.
  EXPECT_EQ(log[cut.size()], '\n');
  WriteFile(env_ / "after.log", log.substr(cut.size() + 1));
  EXPECT_EQ(ReadLogRecords(env_ / "after.log"), (Records{kStarted, Success(1, 200), kCleaning}));
  EXPECT_FALSE(PathExists(env_ / stat));
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST_F(CommandTest, WithoutAStatDirNoFileIsInside) {
  Collector collector;
  env_.SetHostId("host-1");
  std::filesystem::remove_all(env_ / "var/qorstat");
  WriteFile(env_ / "elsewhere.stat", "not a statistics file");
  for (const std::string& file : {std::string("elsewhere.stat"), env_ / "elsewhere.stat"}) {
    SCOPED_TRACE(file);
    const RunResult result = env_.Run({"qorvand", file});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "File '" + file + "' is not found\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(ReadFile(env_ / "elsewhere.stat"), "not a statistics file");
  EXPECT_FALSE(PathExists(env_ / "var/log"));
  EXPECT_TRUE(collector.Requests().empty());
}

TEST_F(CommandTest, ACollectorBelowTls12IsRefusedByTheClientItself) {
  // The run's OpenSSL configuration allows TLS 1.0 and every cipher, as many
  // hosts' do for old peers, so that only the client's own minimum stands
  // between it and a collector that speaks TLS 1.1; the same collector at
  // TLS 1.2 is taken, so the version is all that differs.
  WriteFile(env_ / "openssl.cnf",
            "openssl_conf = default_conf\n"
            "[default_conf]\n"
            "ssl_conf = ssl_sect\n"
            "[ssl_sect]\n"
            "system_default = system_default_sect\n"
            "[system_default_sect]\n"
            "CipherString = DEFAULT@SECLEVEL=0\n");
  struct Case {
    const char* tls_version;
    Records records;
    std::size_t requests;
  } const cases[] = {
      {"1.1", {kStarted, Failure(1), Failure(2), Failure(3), kCleaning}, 0},
      {"1.2", {kStarted, Success(1, 200), kCleaning}, 1},
  };
  env_.SetHostId("host-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TLS ") + c.tls_version);
    Collector collector({.tls_version = c.tls_version});
    std::filesystem::remove_all(env_ / "var/log");
    const std::string stat = env_.AddStat("a.stat");
    const RunResult result = qorstat_test::Run({QORSTAT_LAUNCHER, "qorvand", stat},
                                               {.cwd = env_.Path(), .env = {{"OPENSSL_CONF", env_ / "openssl.cnf"}}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(env_.LogRecords(), c.records);
    EXPECT_EQ(collector.Requests().size(), c.requests);
    EXPECT_FALSE(PathExists(env_ / stat));
  }
}

// The huge answer of a whole run: far above the memory slack, and received
// well within the command's time-out of 20 seconds. Under an emulator (the
// arm64 tests of a cross build) the client decrypts many times slower: 300
// MiB took 15 of those seconds there, so those runs take 64 MiB, which is
// still eight times the slack.
#ifdef QORSTAT_TEST_EMULATED
constexpr long long kHugeAnswerBytes = 64LL << 20;
#else
constexpr long long kHugeAnswerBytes = 300LL << 20;
#endif

TEST_F(CommandTest, AHugeAnswerCountsAsSentWithinBoundedMemory) {
  if (!MeasuresHere()) return;
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    CommandEnv env;
    env.SetHostId("host-1");
    long start_kib = 0;
    {
      // The command's own size, with an answer of two bytes.
      Collector collector({.status = status});
      const RunResult small = env.Run({"qorvand", env.AddStat("small.stat")});
      ASSERT_EQ(small.exit_code, 0) << small.err;
      start_kib = small.max_rss_kib;
    }
    Collector collector({.status = status, .response = kAnswerUnit, .answer_bytes = kHugeAnswerBytes});
    const std::string stat = env.AddStat("a.stat", "huge answer");
    const RunResult result = env.Run({"qorvand", stat});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_LT(result.max_rss_kib - start_kib, kAnswerSlackKib)
        << "peak " << result.max_rss_kib << " KiB, " << start_kib << " KiB with a short answer";
    EXPECT_EQ(env.LogRecords(), (std::vector<std::string>{kStarted, Success(1, status), kCleaning, kStarted,
                                                          Success(1, status), kCleaning}));
    EXPECT_FALSE(PathExists(env / stat));
    ASSERT_EQ(collector.Requests().size(), 1u);
    EXPECT_EQ(collector.Requests()[0].fields.at("data"), "huge answer");
  }
}

TEST_F(CommandTest, SweepRecordsTellALineBreakFromABackslashAndN) {
  // No collector: the tries fail at once and the sweep follows.
  CommandEnv env;
  env.SetHostId("host-1");
  const std::string stat = env.AddStat("a.stat");
  const std::string line_break = env.AddStat("x\n.stat");
  const std::string backslash_n = env.AddStat("x\\n.stat");
  for (const std::string& stale : {line_break, backslash_n}) SetMtime(env / stale, ::time(nullptr) - 4 * kDay);

  EXPECT_EQ(env.Run({"qorvand", stat}).exit_code, 0);
  std::vector<std::string> records = env.LogRecords();
  ASSERT_EQ(records.size(), 7u) << "a record of more than one line";
  const std::vector<std::string> upload(records.begin(), records.begin() + 5);
  EXPECT_EQ(upload, (std::vector<std::string>{kStarted, Failure(1, ""), Failure(2, ""), Failure(3, ""), kCleaning}));
  std::vector<std::string> removals(records.begin() + 5, records.end());
  std::sort(removals.begin(), removals.end());
  // The paths as the log escapes them.
  EXPECT_EQ(removals, (std::vector<std::string>{Removal("var/qorstat/x\\\\n.stat"), Removal("var/qorstat/x\\n.stat")}));
  EXPECT_FALSE(PathExists(env / line_break));
  EXPECT_FALSE(PathExists(env / backslash_n));
}

TEST_F(CommandTest, ALibcurlWithoutAsynchronousResolverIsRefused) {
  // Without AsynchDNS a name look-up could outlast the time-out: the client
  // refuses to be made, before anything is sent.
  Collector collector;
  CommandEnv env;
  env.SetHostId("host-1");
  const std::string stat = env.AddStat("a.stat");
  const RunResult result = RunPreloaded(env, QORSTAT_NO_ASYNCHDNS_SHIM, {"qorvand", stat});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "qorvandstat: cannot set up 'libcurl': it has no asynchronous name resolver (AsynchDNS), so a name "
            "look-up could outlast the time-out\n");
  EXPECT_EQ(env.LogRecords(), std::vector<std::string>{kStarted});
  EXPECT_TRUE(PathExists(env / stat));
  EXPECT_TRUE(collector.Requests().empty());
}

}  // namespace
}  // namespace qorstat_test
