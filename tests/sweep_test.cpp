// The stale file sweep, run in-process in a temporary working directory with
// the real log.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log_records.h"
#include "statdir/clean_stat_dir.h"
#include "system_call_stubs.h"
#include "temp_dir.h"
#include "vand/file.h"
#include "vand/log.h"

namespace qorstat_test {
namespace {

// The wall clock as this process reads it, frozen at a whole second while
// set (-1: the real clock).
std::atomic<long> frozen_wall_clock{-1};

}  // namespace
}  // namespace qorstat_test

// Takes the place of the C library's clock_gettime for the whole process, the
// core library included, so that a test can fix the moment the sweep takes for
// now; every other clock, and the wall clock while not frozen, come from the
// C library.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  const long frozen = qorstat_test::frozen_wall_clock.load();
  if (clock == CLOCK_REALTIME && frozen >= 0) {
    time->tv_sec = frozen;
    time->tv_nsec = 0;
    return 0;
  }
  using ClockGettime = int (*)(clockid_t, struct timespec*);
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real(clock, time);
}

namespace qorstat_test {
namespace {

constexpr long kDay = 24 * 60 * 60;

class SweepTest : public ::testing::Test {
 protected:
  // The sweep's now is frozen at now_, so that ages are exact to the second.
  // The test runs in dir_ (cwd_).
  void SetUp() override {
    frozen_wall_clock.store(now_);
    MakeDirs("var/qorstat");
  }
  void TearDown() override { frozen_wall_clock.store(-1); }

  // Runs the sweep with the log admitting `level` and below.
  void Sweep(vand_log::Level level = 5) {
    vand_log::Init("qorvandstat", level);
    qorstat::CleanStatDir(vand_file::HeldEntry(qorstat::kStatDir), log_);
  }

  static std::vector<std::string> Records() { return ReadLogRecords("var/log/qorvandstat.log"); }

  void AddFile(const std::string& name, long age) const {
    WriteFile("var/qorstat/" + name, "x");
    SetMtime("var/qorstat/" + name, now_ - age);
  }

  const long now_ = static_cast<long>(std::time(nullptr));
  TempDir dir_;
  const ScopedCwd cwd_{dir_.Path()};
  const vand_log::Module log_{"main", "qorvand"};
};

TEST_F(SweepTest, RemovesExactlyTheStaleStatisticsFiles) {
  struct Case {
    const char* name;
    long age;
    bool removed;
  };
  const Case cases[] = {
      {"x.stat", 3 * kDay + 3600, true},
      {"qorx.stat", 4 * kDay, true},
      {"qorx.raw", 3 * kDay + 60, true},
      {"qor.raw", 10 * kDay, true},
      {"at-limit.stat", 3 * kDay, true},
      {"qorat-limit.raw", 3 * kDay, true},
      {"x.raw", 10 * kDay, false},
      {"QORx.raw", 10 * kDay, false},
      {"x.STAT", 10 * kDay, false},
      {"x.stat.gz", 10 * kDay, false},
      {"xstat", 10 * kDay, false},
      {"qorxraw", 10 * kDay, false},
      {"x.txt", 10 * kDay, false},
      {"young.stat", 2 * kDay, false},
      {"almost.stat", 3 * kDay - 60, false},
      {"a-second-young.stat", 3 * kDay - 1, false},
      {"qora-second-young.raw", 3 * kDay - 1, false},
      {"future.stat", -kDay, false},
  };
  for (const Case& c : cases) AddFile(c.name, c.age);
  // Neither a directory nor a link is a statistics file, whatever its name
  // and however old; a link's target outside the stat dir stays as well.
  MakeDirs("var/qorstat/old.stat");
  SetMtime("var/qorstat/old.stat", now_ - 10 * kDay);
  WriteFile("outside.stat", "x");
  SetMtime("outside.stat", now_ - 10 * kDay);
  ASSERT_EQ(::symlink("../../outside.stat", "var/qorstat/y.stat"), 0);
  SetMtime("var/qorstat/y.stat", now_ - 10 * kDay);

  Sweep();

  std::vector<std::string> removals;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathExists(std::string("var/qorstat/") + c.name), !c.removed);
    if (c.removed) removals.push_back(Removal(std::string("var/qorstat/") + c.name));
  }
  EXPECT_TRUE(PathExists("var/qorstat/old.stat"));
  EXPECT_TRUE(PathExists("var/qorstat/y.stat"));
  EXPECT_TRUE(PathExists("outside.stat"));

  std::vector<std::string> records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), kCleaning);
  records.erase(records.begin());
  std::sort(records.begin(), records.end());
  std::sort(removals.begin(), removals.end());
  EXPECT_EQ(records, removals);
}

TEST_F(SweepTest, SweepsTheDirectoryHeldWhateverItsNameLeadsToBy) {
  // Once held, the stat dir is exchanged for a link to another directory
  // with stale files of its own: the sweep lists and empties the directory
  // held (var/other by now), and leaves the other's files alone. Its records
  // name the files by the stat dir's path, as always.
  AddFile("old.stat", 4 * kDay);
  WriteFile("elsewhere/qorold.raw", "x");
  SetMtime("elsewhere/qorold.raw", now_ - 4 * kDay);
  ASSERT_EQ(::symlink("../elsewhere", "var/other"), 0);
  const vand_file::HeldEntry held(qorstat::kStatDir);
  ASSERT_EQ(::renameat2(AT_FDCWD, "var/qorstat", AT_FDCWD, "var/other", RENAME_EXCHANGE), 0);
  vand_log::Init("qorvandstat", 5);
  qorstat::CleanStatDir(held, log_);
  EXPECT_FALSE(PathExists("var/other/old.stat"));
  EXPECT_TRUE(PathExists("elsewhere/qorold.raw"));
  EXPECT_EQ(Records(), (std::vector<std::string>{kCleaning, Removal("var/qorstat/old.stat")}));
}

TEST_F(SweepTest, EmptyStatDirLogsOnlyTheStart) {
  Sweep();
  EXPECT_EQ(Records(), std::vector<std::string>{kCleaning});
}

TEST_F(SweepTest, MissingStatDirIsOneFailure) {
  std::filesystem::remove("var/qorstat");
  Sweep();
  EXPECT_EQ(Records(), (std::vector<std::string>{kCleaning, kClearFailed}));
}

TEST_F(SweepTest, RemovesWithoutMessagesWhenProgressIsNotLogged) {
  AddFile("x.stat", 5 * kDay);
  AddFile("y.stat", kDay);
  Sweep(4);
  EXPECT_FALSE(PathExists("var/qorstat/x.stat"));
  EXPECT_TRUE(PathExists("var/qorstat/y.stat"));
  EXPECT_EQ(Records(), std::vector<std::string>{});
}

// What happens to var/qorstat/old.stat while the sweep writes its record of
// it, through the log's write.
std::function<void()> while_recorded;

long WriteAndMeddle(int fd, const void* data, std::size_t size) {
  if (std::string_view(static_cast<const char*>(data), size).find("is too old") != std::string_view::npos) {
    if (auto meddle = std::exchange(while_recorded, nullptr)) meddle();
  }
  return vand_file::DefaultSystemCalls().write(fd, data, size);
}

TEST_F(SweepTest, RemovesAStaleFileOnlyWhileItIsThatFileAndSaysWhatItDid) {
  // A stale file that a run holds is that run's: it stays, unsaid. One that
  // is rewritten, or replaced by a new file, between the record and the
  // removal is no longer the stale file: it stays, and the log says so.
  const std::string path = "var/qorstat/old.stat";
  const std::string kept = "NOTICE: File '" + path + "' changed since it was looked at. Keep it";
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::function<void()> meddle;  // while its record is written
    bool held;                     // a run holds the file
    bool stays;
  };
  const Case cases[] = {
      {"left alone", {kCleaning, Removal(path)}, nullptr, false, false},
      {"held by a run", {kCleaning}, nullptr, true, true},
      {"rewritten in place", {kCleaning, Removal(path), kept}, [&] { WriteFile(path, "new content"); }, false, true},
      {"replaced by a new file",
       {kCleaning, Removal(path), kept},
       [&] {
         std::filesystem::remove(path);
         WriteFile(path, "new");
       },
       false,
       true},
  };
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.write = &WriteAndMeddle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("var");
    AddFile("old.stat", 4 * kDay);
    ::usleep(20000);  // a change from now on shows in the file's times
    std::optional<vand_file::HeldEntry> run;
    std::optional<vand_file::HeldFile> held;
    if (c.held) {
      run.emplace(qorstat::kStatDir, path);
      held.emplace(run->Take());
      ASSERT_EQ(held->GetState(), vand_file::HeldFile::State::kHeld);
    }
    while_recorded = c.meddle;
    {
      const ScopedSystemCalls scoped(calls);
      Sweep();
    }
    while_recorded = nullptr;
    EXPECT_EQ(Records(), c.records);
    EXPECT_EQ(PathExists(path), c.stays);
  }
}

TEST_F(SweepTest, RemovesEveryStaleFileOfALargeDirInOnePass) {
  // Removing while the listing is open must not make it skip entries.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) AddFile("f" + std::to_string(i) + (i % 2 ? ".stat" : ".txt"), 4 * kDay);
  Sweep(4);
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator("var/qorstat")) {
    if (entry.path().filename() == ".qorvandstat.lock") continue;  // the runs' lock file
    EXPECT_EQ(entry.path().extension(), ".txt");
    ++left;
  }
  EXPECT_EQ(left, kFiles / 2);
}

}  // namespace
}  // namespace qorstat_test
