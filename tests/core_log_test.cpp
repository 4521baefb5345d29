// The core library's process log, written for real under a temporary working
// directory of each test.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "log_escape.h"
#include "log_lock.h"
#include "process.h"
#include "system_call_stubs.h"
#include "temp_dir.h"
#include "vand/error.h"
#include "vand/log.h"
#include "watchdog.h"

namespace qorstat_test {
namespace {

constexpr const char* kLogPath = "var/log/core.log";

// Set once any test of this process opened the log; the log cannot be closed.
bool log_opened = false;

void InitLog(vand_log::Level level) {
  vand_log::Init("core", level);
  log_opened = true;
}

// "YYYY-MM-DD HH:MM:SS.mmm [pid] " then the channel and the level; `pid`
// a pattern of the process id, this process's by default.
std::string StampPattern(const std::string& pid = std::to_string(::getpid())) {
  return R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[)" + pid + R"(\] )";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the log does not end with a newline";
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message of a record: what follows the first ": " after the stamp.
std::string MessageOf(const std::string& record) {
  const std::size_t colon = record.find(": ", 24);
  return colon == std::string::npos ? std::string() : record.substr(colon + 2);
}

// Must run before any Init of this process: it is the first test of this file,
// and run in a fresh process of its own when the order was shuffled.
TEST(LogBeforeInit, ChannelsAreClosed) {
  if (log_opened) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("GTEST_OUTPUT");
      ::execl("/proc/self/exe", "core_test", "--gtest_filter=LogBeforeInit.ChannelsAreClosed",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  const vand_log::Module log("chan", "prod");
  for (vand_log::Level level = vand_log::kEmerg; level <= vand_log::kDebug; ++level) {
    EXPECT_FALSE(log.Check(level)) << level;
  }
  EXPECT_THROW(log.Write(vand_log::kErr, "nowhere to go"), vand_error::Error);
}

class LogTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const { return SplitLines(ReadFile(kLogPath)); }

  // The records of log_ in the log are "first", "second" and "third", in this
  // order, each whole on a line of its own, whatever other runs wrote
  // between them; `pid` is the pattern of the process id that wrote them.
  void ExpectFirstSecondThird(const std::string& pid = std::to_string(::getpid())) const {
    const std::string text = ReadFile(kLogPath);
    std::vector<std::string> ours;
    for (const std::string& line : SplitLines(text)) {
      if (line.find("] " + log_.Name() + " ") == std::string::npos) continue;
      EXPECT_TRUE(std::regex_match(line, std::regex(StampPattern(pid) + "product\\.channel NOTICE: [a-z]+"))) << line;
      ours.push_back(MessageOf(line));
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"first", "second", "third"})) << text;
  }

  // The test runs in dir_.
  TempDir dir_;
  const ScopedCwd cwd_{dir_.Path()};
  const vand_log::Module log_{"channel", "product"};
};

TEST_F(LogTest, InitCreatesTheLogUnderTheWorkingDirectory) {
  ASSERT_FALSE(PathExists("var"));
  InitLog(vand_log::kNotice);
  EXPECT_TRUE(PathExists(dir_ / kLogPath));
  EXPECT_EQ(ReadFile(kLogPath), "");
}

TEST_F(LogTest, CheckAdmitsTheLevelAndBelow) {
  InitLog(vand_log::kNotice);
  for (vand_log::Level level = vand_log::kEmerg; level <= vand_log::kDebug; ++level) {
    EXPECT_EQ(log_.Check(level), level <= vand_log::kNotice) << level;
  }
  InitLog(vand_log::kErr);
  EXPECT_TRUE(log_.Check(vand_log::kErr));
  EXPECT_FALSE(log_.Check(vand_log::kWarning));
}

TEST_F(LogTest, WriteAppendsOneLaidOutLinePerRecord) {
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kWarning, "disk %s at %d%%", "sda", 93);
  log_.Write(vand_log::kNotice, "%s", "100% sure, %d stays");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = StampPattern();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(product\.channel WARNING: disk sda at 93%)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(product\.channel NOTICE: 100% sure, %d stays)")))
      << lines[1];
}

TEST_F(LogTest, ControlCharactersKeepARecordOnOneLine) {
  struct Case {
    const char* name;
    std::string middle;
    bool escaped;
  } const cases[] = {
      {"newline", "\n", true},
      {"carriage return", "\r", true},
      {"tab", "\t", true},
      {"SOH", "\x01", true},
      {"ESC", "\x1b", true},
      {"DEL", "\x7f", true},
      {"NUL", std::string(1, '\0'), true},
      {"UTF-8", "caf\xc3\xa9", false},
      {"backslash", "\\", true},
  };
  InitLog(vand_log::kDebug);
  for (const Case& c : cases) {
    const std::string message = "before" + c.middle + "after";
    // %c passes a NUL through, which %s would end at.
    if (c.middle == std::string(1, '\0')) {
      log_.Write(vand_log::kInfo, "before%cafter", '\0');
    } else {
      log_.Write(vand_log::kInfo, "%s", message.c_str());
    }
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  std::set<std::string> escapes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    for (const char ch : lines[i]) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "raw byte " << static_cast<int>(byte) << " in " << lines[i];
    }
    const std::string message = MessageOf(lines[i]);
    if (!c.escaped) {
      EXPECT_EQ(message, "before" + c.middle + "after");
      continue;
    }
    ASSERT_TRUE(message.starts_with("before") && message.ends_with("after")) << message;
    const std::string escape = message.substr(6, message.size() - 11);
    EXPECT_FALSE(escape.empty());
    EXPECT_TRUE(escapes.insert(escape).second) << "escape " << escape << " is not told apart";
  }
}

TEST_F(LogTest, ALongMessageIsWrittenWhole) {
  // The formatting buffer holds 1,024 bytes with the terminating NUL: a
  // message of 1,024 bytes or more is formatted again, at its own size.
  struct Case {
    const char* name;
    std::size_t size;  // of the formatted message
  } const cases[] = {
      {"one byte short of the buffer", 1023},
      {"exactly the buffer", 1024},
      {"one byte over the buffer", 1025},
      {"100 KiB", std::size_t{100} * 1024},
  };
  // The argument that makes a message of `size` bytes with "long: " and "|" around it.
  const auto argument = [](std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size - 7; ++i) text += "chunk " + std::to_string(i) + "; ";
    text.resize(size - 7);
    return text;
  };
  InitLog(vand_log::kNotice);
  for (const Case& c : cases) log_.Write(vand_log::kErr, "long: %s|", argument(c.size).c_str());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(
        std::regex_match(lines[i].substr(0, 80), std::regex(StampPattern() + "product\\.channel ERR: long: .*")))
        << lines[i].substr(0, 80);
    const std::string got = MessageOf(lines[i]);
    EXPECT_EQ(got.size(), cases[i].size);
    EXPECT_TRUE(got == "long: " + argument(cases[i].size) + "|")
        << "ends with " << got.substr(got.size() > 20 ? got.size() - 20 : 0);
  }
}

TEST_F(LogTest, AShortOrInterruptedWriteStillAppendsTheWholeRecord) {
  // The first write is interrupted by a signal, each later one takes three
  // bytes: the record still arrives whole, on one line, and the log's
  // descriptor is close-on-exec.
  InitLog(vand_log::kNotice);
  {
    const ScopedSystemCalls scoped(HesitantWriteCalls());
    log_.Write(vand_log::kNotice, "a record longer than %s", "one write");
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(StampPattern() + "product\\.channel NOTICE: .*"))) << lines[0];
  EXPECT_EQ(MessageOf(lines[0]), "a record longer than one write");
  const HesitantWrites& writes = TheHesitantWrites();
  EXPECT_EQ(writes.interrupted, 1);
  EXPECT_GT(static_cast<std::size_t>(writes.calls), lines[0].size() / HesitantWrites::kHesitantBytes);
  EXPECT_TRUE(writes.all_close_on_exec);
}

// write(2) under a file size limit that the log reaches within a record:
// the first write of a scope takes kRoomLeft bytes, every later one fails
// with EFBIG.
constexpr std::size_t kRoomLeft = 10;
bool limit_reached = false;

long WriteUpToTheLimit(int fd, const void* data, std::size_t size) {
  if (limit_reached) {
    errno = EFBIG;
    return -1;
  }
  limit_reached = true;
  return vand_file::DefaultSystemCalls().write(fd, data, std::min(size, kRoomLeft));
}

TEST_F(LogTest, ARecordCutShortLeavesNothingTheNextRecordIsGluedTo) {
  // A record cut short leaves a part of a line; the next record begins on a
  // line of its own, whether this process writes it or the next one that
  // opens the log.
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kNotice, "before");
  {
    vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
    calls.write = &WriteUpToTheLimit;
    limit_reached = false;
    const ScopedSystemCalls scoped(calls);
    EXPECT_THROW(log_.Write(vand_log::kNotice, "cut short"), vand_error::Error);
  }
  log_.Write(vand_log::kNotice, "same process");
  // The next process finds the log ending in the middle of a line.
  WriteFile("var/log/core.log", ReadFile(kLogPath) + "a part of a line");
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kNotice, "next process");
  log_.Write(vand_log::kNotice, "after");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 6u) << ReadFile(kLogPath);
  EXPECT_EQ(MessageOf(lines[0]), "before");
  const std::string cut = vand_log::FormatRecord(log_.Name(), vand_log::kNotice, "cut short").substr(0, kRoomLeft);
  EXPECT_EQ(lines[1].substr(0, 4), cut.substr(0, 4)) << lines[1];
  EXPECT_EQ(lines[1].size(), kRoomLeft);
  EXPECT_EQ(MessageOf(lines[2]), "same process");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(StampPattern() + ".*"))) << lines[2];
  EXPECT_EQ(lines[3], "a part of a line");
  EXPECT_EQ(MessageOf(lines[4]), "next process");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(StampPattern() + ".*"))) << lines[4];
  EXPECT_EQ(MessageOf(lines[5]), "after");
}

// What a child process leaves in the log when a real file size limit stops
// one of its records. The child opens the log, writes "before", then, under
// a limit `room` bytes past the log's end (SIGXFSZ ignored, as the launcher
// does), a record that the limit stops, and, with the limit lifted again,
// "after". 0 when all went so, the stopped record having failed.
int WriteAcrossAFileSizeLimit(const vand_log::Module& log, off_t room, bool unprivileged) {
  return RunInChild(
      [&] {
        try {
          ::signal(SIGXFSZ, SIG_IGN);
          vand_log::Init("core", vand_log::kNotice);
          log.Write(vand_log::kNotice, "before");
          struct stat st {};
          struct rlimit lifted {};
          if (::stat(kLogPath, &st) != 0 || ::getrlimit(RLIMIT_FSIZE, &lifted) != 0) return 2;
          struct rlimit limited = lifted;
          limited.rlim_cur = static_cast<rlim_t>(st.st_size + room);
          if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return 3;
          bool failed = false;
          try {
            log.Write(vand_log::kNotice, "stopped by the file size limit");
          } catch (const vand_error::Error&) {
            failed = true;
          }
          if (::setrlimit(RLIMIT_FSIZE, &lifted) != 0) return 3;
          if (!failed) return 4;
          log.Write(vand_log::kNotice, "after");
          return 0;
        } catch (...) {
          return 1;
        }
      },
      unprivileged);
}

TEST_F(LogTest, OnlyAWriteThatCutARecordShortMakesTheNextBeginANewLine) {
  // A write stopped by the file size limit before its first byte leaves the
  // log ending with a newline: the next record follows it directly, with no
  // blank line. One stopped within the record leaves a part of a line, and
  // the next record begins a line of its own. Both hold for a log that the
  // process may only write, not read back.
  struct Case {
    const char* name;
    off_t room;  // bytes the limit leaves past the log's end
    bool write_only;
  } const cases[] = {
      {"nothing written", 0, false},
      {"cut short", kRoomLeft, false},
      {"nothing written to a log the process cannot read", 0, true},
      {"cut short in a log the process cannot read", kRoomLeft, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("var");
    if (c.write_only) {
      WriteFile(kLogPath, "", 0200);
      ChownTree(dir_.Path(), true);
    }
    ASSERT_EQ(WriteAcrossAFileSizeLimit(log_, c.room, c.write_only), 0);
    ChownTree(dir_.Path(), false);
    // Readable again, for this check: without root's rights it is this
    // process's own file.
    std::filesystem::permissions(kLogPath, std::filesystem::perms::owner_read, std::filesystem::perm_options::add);
    const std::vector<std::string> lines = SplitLines(ReadFile(kLogPath));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 0) << "a blank line in " << ReadFile(kLogPath);
    ASSERT_EQ(lines.size(), c.room == 0 ? 2u : 3u) << ReadFile(kLogPath);
    EXPECT_EQ(MessageOf(lines.front()), "before");
    EXPECT_EQ(MessageOf(lines.back()), "after");
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\d{4}-\d{2}-\d{2} .* product\.channel NOTICE: after)")))
        << lines.back();
    if (c.room != 0) {
      EXPECT_EQ(lines[1].size(), static_cast<std::size_t>(c.room)) << lines[1];
    }
  }
}

// Another run of the command that shares the log: a child process that opens
// the log itself and whose record the file size limit cuts short,
// `kRoomLeft` bytes past the end that it finds, so that it leaves a part of
// a line where the log ends. It is started and left to run; Finish waits
// for it and gives its status (0: the record failed, as it should; -1: the
// run could not be started).
class FragmentingRun {
 public:
  explicit FragmentingRun(const vand_log::Module& log) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) status_ = -1;  // never started: Finish tells so
    if (pid_ != 0) return;
    int status = 1;
    try {
      vand_file::SetSystemCalls(vand_file::DefaultSystemCalls());
      const Watchdog watchdog(10);
      ::signal(SIGXFSZ, SIG_IGN);
      vand_log::Init("core", vand_log::kNotice);
      struct stat st {};
      struct rlimit limit {};
      if (::stat(kLogPath, &st) == 0 && ::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(st.st_size) + kRoomLeft;
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
          try {
            log.Write(vand_log::kNotice, "a record of another run, cut short by the file size limit");
            status = 2;
          } catch (const vand_error::Error&) {
            status = 0;
          }
        }
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  FragmentingRun(const FragmentingRun&) = delete;
  FragmentingRun& operator=(const FragmentingRun&) = delete;
  ~FragmentingRun() {
    if (pid_ > 0) Finish();
  }

  // True once the run has ended, waiting at most `milliseconds` for it.
  bool EndedWithin(int milliseconds) {
    for (int waited = 0; waited <= milliseconds; ++waited) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      const struct timespec millisecond = {0, 1000000};
      ::nanosleep(&millisecond, nullptr);
    }
    return false;
  }

  int Finish() {
    if (pid_ > 0) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (status_ < 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// The write(2) of a record during which the other run writes: it starts a
// FragmentingRun, gives it a moment to write, and only then writes itself.
FragmentingRun* fragmenting_run = nullptr;
const vand_log::Module* fragmenting_log = nullptr;

long WriteWhileAnotherRunWrites(int fd, const void* data, std::size_t size) {
  if (fragmenting_run == nullptr) {
    static std::optional<FragmentingRun> run;
    run.emplace(*fragmenting_log);
    fragmenting_run = &*run;
    // A run that writes at once is done by now; one that waits for this
    // record to be written whole is not.
    fragmenting_run->EndedWithin(200);
  }
  return vand_file::DefaultSystemCalls().write(fd, data, size);
}

TEST_F(LogTest, NoRecordIsGluedToAFragmentThatAnotherRunLeft) {
  // Another run sharing the log leaves a part of a line where it ends (its
  // file size limit cut its record short), either between two records of
  // this process or while this process writes one. Each record of this
  // process still begins a line of its own, and is whole.
  for (const bool during_the_write : {false, true}) {
    SCOPED_TRACE(during_the_write ? "while a record is written" : "between two records");
    std::filesystem::remove_all("var");
    InitLog(vand_log::kNotice);
    log_.Write(vand_log::kNotice, "first");
    if (during_the_write) {
      vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
      calls.write = &WriteWhileAnotherRunWrites;
      fragmenting_run = nullptr;
      fragmenting_log = &log_;
      const ScopedSystemCalls scoped(calls);
      log_.Write(vand_log::kNotice, "second");
      ASSERT_NE(fragmenting_run, nullptr);
      EXPECT_EQ(fragmenting_run->Finish(), 0);
    } else {
      FragmentingRun other(log_);
      ASSERT_EQ(other.Finish(), 0);
      log_.Write(vand_log::kNotice, "second");
    }
    log_.Write(vand_log::kNotice, "third");

    ExpectFirstSecondThird();
  }
}

// Whether another process finds the log locked (fcntl(2) F_GETLK from a
// child, which does not inherit this process's locks).
bool LockedForOthers() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(kLogPath, O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &whole) != 0) ::_exit(2);
    ::_exit(whole.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(LogTest, ABatchKeepsTheLockForAFewRecordsAndGivesItBack) {
  // Between the records of a batch the lock stays taken, and it is given
  // back after every kBatchRecords records and when the batch ends: another
  // run waits no longer than that many records take.
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kNotice, "before");
  EXPECT_FALSE(LockedForOthers()) << "a record outside a batch keeps the lock";
  {
    const vand_log::Batch batch;
    for (int i = 1; i < vand_log::kBatchRecords; ++i) log_.Write(vand_log::kNotice, "record %d", i);
    EXPECT_TRUE(LockedForOthers()) << "the batch gave the lock back between its records";
    log_.Write(vand_log::kNotice, "record %d", vand_log::kBatchRecords);
    EXPECT_FALSE(LockedForOthers()) << "the batch kept the lock past " << vand_log::kBatchRecords << " records";
    log_.Write(vand_log::kNotice, "after the turn");
    EXPECT_TRUE(LockedForOthers());
  }
  EXPECT_FALSE(LockedForOthers()) << "the lock outlived the batch";
  EXPECT_EQ(Lines().size(), static_cast<std::size_t>(vand_log::kBatchRecords + 2));
}

TEST_F(LogTest, NoRecordOfABatchIsGluedToAFragmentThatAnotherRunLeft) {
  // Another run that leaves a part of a line while a batch holds the lock
  // (it writes without the lock once it has waited kLockWaitMs): the batch's
  // next record still looks at the log's last byte and begins a line of its
  // own.
  InitLog(vand_log::kNotice);
  {
    const vand_log::Batch batch;
    log_.Write(vand_log::kNotice, "first");
    FragmentingRun other(log_);
    ASSERT_EQ(other.Finish(), 0);
    log_.Write(vand_log::kNotice, "second");
  }
  log_.Write(vand_log::kNotice, "third");
  ExpectFirstSecondThird();
}

// The log's lock as a file system without locks gives it (an NFS mount whose
// lock service does not answer), and the system's own, counted.
int lock_calls = 0;

int NoLocks(int /*fd*/, short /*type*/) {
  ++lock_calls;
  errno = ENOLCK;
  return -1;
}

int CountedLock(int fd, short type) {
  ++lock_calls;
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &whole);
}

TEST_F(LogTest, WhereTheLockCannotBeHadRecordsStillGoOutOnLinesOfTheirOwn) {
  // Without locks, or with the log's lock taken by whoever can open the log
  // and never given back, every record is still written, and still begins a
  // line of its own after a part of a line that another run left. The log
  // gives the lock up at its first failure: the records after it do not try
  // again, nor wait again for a lock that stays taken.
  struct Case {
    const char* name;
    vand_log::LockCall lock;
    bool held_by_a_reader;
  } const cases[] = {
      {"no locks on the file system", &NoLocks, false},
      {"the lock held by a reader of the log", &CountedLock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("var");
    MakeDirs("var/log");
    WriteFile(kLogPath, "");
    UniqueFd reader;
    if (c.held_by_a_reader) {
      // An open file description's lock: it stands against this process's own.
      reader.Reset(::open(kLogPath, O_RDONLY | O_CLOEXEC));
      struct flock whole {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;
      ASSERT_TRUE(reader.Valid() && ::fcntl(reader.Get(), F_OFD_SETLK, &whole) == 0) << std::strerror(errno);
    }
    // In a child, so that a record that waits for good ends the child only.
    const int status = RunInChild(
        [&] {
          try {
            vand_log::SetLockCall(c.lock);
            vand_log::Init("core", vand_log::kNotice);
            log_.Write(vand_log::kNotice, "first");
            {
              FragmentingRun other(log_);
              if (other.Finish() != 0) return 2;
            }
            lock_calls = 0;
            log_.Write(vand_log::kNotice, "second");
            log_.Write(vand_log::kNotice, "third");
            return lock_calls == 0 ? 0 : 3;
          } catch (...) {
            return 1;
          }
        },
        false, 20);
    EXPECT_EQ(status, 0) << "1: a record failed, 2: the other run went wrong, 3: the lock was tried again";
    ExpectFirstSecondThird(R"(\d+)");  // written by the child
  }
}

// The log's lock as a reader gives it who takes it again and again, each
// time for a while shorter than any single wait gives up on: each record's
// first try finds it taken, and it is free again once that record has waited
// kHeldMs.
constexpr long long kHeldMs = 100;
long long record_started_ms = -1;  // when the record now waiting first tried

long long NowMs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int RetakenLock(int fd, short type) {
  if (type == F_UNLCK) return CountedLock(fd, type);
  ++lock_calls;
  if (record_started_ms < 0) record_started_ms = NowMs();
  if (NowMs() - record_started_ms < kHeldMs) {
    errno = EAGAIN;
    return -1;
  }
  record_started_ms = -1;
  --lock_calls;
  return CountedLock(fd, type);
}

TEST_F(LogTest, AReaderThatTakesTheLockAgainAndAgainStallsTheRunOnceAtMost) {
  // Every record waits about kHeldMs for the lock: what the records of one
  // log wait adds up, and once it reaches the log's budget (kLockWaitMs) the
  // records go out without the lock and try it no more.
  constexpr int kRecords = 2 * static_cast<int>(vand_log::kLockWaitMs / kHeldMs);
  const int status = RunInChild(
      [&] {
        try {
          vand_log::SetLockCall(&RetakenLock);
          vand_log::Init("core", vand_log::kNotice);
          int tried_at_end = 0;
          for (int i = 0; i < kRecords; ++i) {
            lock_calls = 0;
            log_.Write(vand_log::kNotice, "record %d", i);
            if (i >= kRecords / 2 + 1) tried_at_end += lock_calls;
          }
          return tried_at_end == 0 ? 0 : 3;
        } catch (...) {
          return 1;
        }
      },
      false, 30);
  EXPECT_EQ(status, 0) << "1: a record failed, 3: the records after the budget still tried the lock";
  EXPECT_EQ(Lines().size(), static_cast<std::size_t>(kRecords));
}

TEST_F(LogTest, InitAppendsToAnExistingLog) {
  WriteFile(kLogPath, "earlier record\n");
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kNotice, "first");
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kNotice, "second");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier record");
  EXPECT_EQ(MessageOf(lines[1]), "first");
  EXPECT_EQ(MessageOf(lines[2]), "second");
}

TEST_F(LogTest, InitAgainClosesTheLogItReplaces) {
  InitLog(vand_log::kNotice);
  log_.Write(vand_log::kNotice, "first");
  const std::vector<std::string> before = OpenDescriptors();
  for (int i = 0; i < 10; ++i) {
    InitLog(vand_log::kNotice);
    log_.Write(vand_log::kNotice, "again");
  }
  // The same files open, each once: the new log may have another number.
  const auto targets = [](std::vector<std::string> fds) {
    for (std::string& fd : fds) fd.erase(0, fd.find(" -> "));
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  EXPECT_EQ(targets(OpenDescriptors()), targets(before));
  EXPECT_EQ(Lines().size(), 11u);
}

TEST_F(LogTest, InitFailsWhenTheLogCannotBeOpened) {
  WriteFile("var/log", "a file where the directory belongs");
  EXPECT_THROW(vand_log::Init("core", vand_log::kNotice), vand_error::Error);
  EXPECT_EQ(ReadFile("var/log"), "a file where the directory belongs");
}

// How the descriptor that a record went out on was, as write(2) saw it.
struct SeenDescriptor {
  int fd = -1;
  bool close_on_exec = true;
  bool non_blocking = false;
};
SeenDescriptor seen_descriptor;

long WriteNotingTheDescriptor(int fd, const void* data, std::size_t size) {
  seen_descriptor.fd = fd;
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int status_flags = ::fcntl(fd, F_GETFL);
  seen_descriptor.close_on_exec = fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0;
  seen_descriptor.non_blocking = status_flags < 0 || (status_flags & O_NONBLOCK) != 0;
  return vand_file::DefaultSystemCalls().write(fd, data, size);
}

// What became of Init and one record in a child process (so that a call that
// blocks ends the child, not the test run): "written" when both worked,
// otherwise the failure's text. The child starts without the standard
// descriptors `closed`, which must still be free after both; the descriptor
// of the record must lie above 2, be close-on-exec and block.
std::string InitAndWriteInChild(const vand_log::Module& log, std::vector<int> closed = {}) {
  TempDir out;
  const std::string result = out / "result";
  std::fflush(nullptr);
  const int status = RunInChild(
      [&] {
        std::string what = "written";
        for (const int fd : closed) ::close(fd);
        try {
          vand_log::Init("core", vand_log::kNotice);
          vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
          calls.write = &WriteNotingTheDescriptor;
          const ScopedSystemCalls scoped(calls);
          log.Write(vand_log::kNotice, "kept");
          for (const int fd : closed) {
            if (::fcntl(fd, F_GETFD) >= 0) what = "the log took descriptor " + std::to_string(fd);
          }
          if (seen_descriptor.fd <= STDERR_FILENO) {
            what = "the record went to descriptor " + std::to_string(seen_descriptor.fd);
          } else if (!seen_descriptor.close_on_exec) {
            what = "the log is not close-on-exec";
          } else if (seen_descriptor.non_blocking) {
            what = "the log is non-blocking";
          }
        } catch (const std::exception& e) {
          what = e.what();
        }
        try {
          WriteFile(result, what);
        } catch (...) {
          return 1;
        }
        return 0;
      },
      false, 10);
  if (status != 0) return "the child ended with status " + std::to_string(status);
  return ReadFile(result);
}

TEST_F(LogTest, WhatIsNoFileAtTheLogsPathIsNeverOpened) {
  // Opening a device or a FIFO can act by itself: the log's path, or where
  // its link leads, is refused by its type before any open. inotify sees
  // every open of the FIFO.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
    std::filesystem::remove_all("var");
    MakeDirs("var/log");
    const std::string fifo = linked ? "var/fifo" : kLogPath;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    if (linked) MakeSymlink("../fifo", kLogPath);
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.Valid());
    ASSERT_GE(::inotify_add_watch(watch.Get(), fifo.c_str(), IN_OPEN), 0);
    EXPECT_THROW(vand_log::Init("core", vand_log::kNotice), vand_error::Error);
    char events[4096];
    EXPECT_EQ(::read(watch.Get(), events, sizeof events), -1) << "the FIFO was opened";
  }
}

TEST_F(LogTest, InitTakesWhatARecordCanBeAppendedToWithoutWaiting) {
  // A FIFO (with a reader or not) or a socket at the log's path would make
  // the open or a write wait, or fail: the log refuses them at once, as it
  // refuses a directory. A regular file, a link to one, and /dev/null (to
  // discard the log) are taken.
  struct Case {
    const char* name;
    std::function<void()> make;  // makes the entry kLogPath
    const char* outcome;         // what InitAndWriteInChild gives
  };
  const std::string refused = std::string("cannot open the log '") + kLogPath + "': not a regular file";
  // Without root's rights the link is another user's than /dev's: the walk
  // does not follow it there, whatever it leads to.
  const std::string to_dev = IsRoot() ? "written"
                                      : std::string("cannot open the log '") + kLogPath + "': '" + kLogPath +
                                            "' (owned by user " + std::to_string(::geteuid()) +
                                            ") leads to '/' (owned by user 0), and only root's entries may lead "
                                            "into another user's";
  const std::string to_other_dev = IsRoot() ? refused : to_dev;
  UniqueFd reader;
  UniqueFd socket;
  const Case cases[] = {
      {"regular file", [] { WriteFile(kLogPath, ""); }, "written"},
      {"link to a regular file",
       [] {
         WriteFile("var/log/elsewhere.log", "");
         MakeSymlink("elsewhere.log", kLogPath);
       },
       "written"},
      {"link to /dev/null", [] { MakeSymlink("/dev/null", kLogPath); }, to_dev.c_str()},
      {"link to /dev/zero, a character device other than /dev/null", [] { MakeSymlink("/dev/zero", kLogPath); },
       to_other_dev.c_str()},
      {"fifo without a reader",
       [] {
         if (::mkfifo(kLogPath, 0644) != 0) ThrowErrno("cannot make the fifo", kLogPath);
       },
       refused.c_str()},
      {"fifo with a reader",
       [&reader] {
         if (::mkfifo(kLogPath, 0644) != 0) ThrowErrno("cannot make the fifo", kLogPath);
         reader.Reset(::open(kLogPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         if (!reader.Valid()) ThrowErrno("cannot open the fifo", kLogPath);
       },
       refused.c_str()},
      {"socket",
       [&socket] {
         socket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string_view(kLogPath).copy(address.sun_path, sizeof address.sun_path - 1);
         if (!socket.Valid() ||
             ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
           ThrowErrno("cannot bind a socket at", kLogPath);
         }
       },
       refused.c_str()},
      {"directory", [] { MakeDirs(kLogPath); }, "cannot open the log 'var/log/core.log': not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("var");
    MakeDirs("var/log");
    c.make();
    EXPECT_EQ(InitAndWriteInChild(log_), c.outcome);
    reader.Reset();
    socket.Reset();
  }
  // The record went where the links lead.
  std::filesystem::remove_all("var");
  MakeDirs("var/log");
  WriteFile("var/log/elsewhere.log", "");
  MakeSymlink("elsewhere.log", kLogPath);
  ASSERT_EQ(InitAndWriteInChild(log_), "written");
  EXPECT_EQ(MessageOf(ReadFile("var/log/elsewhere.log")), "kept\n");
}

TEST_F(LogTest, TheLogTakesNoStandardDescriptor) {
  // A process may start with 0, 1 or 2 closed, or several of them; the log,
  // opened on the lowest free descriptor, would then receive what is
  // written to that stream. Moved above 2, it stays close-on-exec.
  const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 1}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE("closed: " + ::testing::PrintToString(closed));
    std::filesystem::remove_all("var");
    EXPECT_EQ(InitAndWriteInChild(log_, closed), "written");
    EXPECT_EQ(MessageOf(ReadFile(kLogPath)), "kept\n");
  }
}

TEST_F(LogTest, RecordsOfSeveralProcessesStayWhole) {
  InitLog(vand_log::kNotice);
  constexpr int kChildren = 4;
  constexpr int kRecords = 200;
  const std::string payload(3000, 'p');
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        for (int i = 0; i < kRecords; ++i) log_.Write(vand_log::kNotice, "%d %d %s", child, i, payload.c_str());
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kChildren * kRecords));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const std::string message = MessageOf(line);
    const std::size_t space = message.find(' ', message.find(' ') + 1);
    ASSERT_NE(space, std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(message.substr(space + 1), payload) << line.substr(0, 80);
    seen.insert(message.substr(0, space));
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(LogFormatRecord, LaysOutTimePidChannelLevelAndMessage) {
  const char* const names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  for (vand_log::Level level = vand_log::kEmerg; level <= vand_log::kDebug; ++level) {
    SCOPED_TRACE(level);
    const std::string record = vand_log::FormatRecord("prod.chan", level, "a message");
    EXPECT_TRUE(std::regex_match(record, std::regex(StampPattern() + "prod\\.chan " + names[level] + ": a message")))
        << record;
  }
}

TEST(LogFormatRecord, StampIsTheLocalTimeOfTheRecord) {
  struct timespec before {};
  struct timespec after {};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const std::string record = vand_log::FormatRecord("p.c", vand_log::kNotice, "m");
  ::clock_gettime(CLOCK_REALTIME, &after);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, std::regex(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) )")))
      << record;
  struct tm local {};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  const int millis = std::stoi(m[7]);
  local.tm_isdst = -1;
  const long long stamp_ms = static_cast<long long>(std::mktime(&local)) * 1000 + millis;
  EXPECT_LE(static_cast<long long>(before.tv_sec) * 1000 + before.tv_nsec / 1000000, stamp_ms) << record;
  EXPECT_LE(stamp_ms, static_cast<long long>(after.tv_sec) * 1000 + after.tv_nsec / 1000000) << record;
}

TEST_F(LogTest, ARecordReadsBackAsExactlyItsMessage) {
  // File names that would give the same record if a backslash were written
  // as itself: a line break, and a backslash followed by "n".
  const std::string pairs[][2] = {
      {"File 'var/qorstat/x\n.stat' is too old. Remove it", "File 'var/qorstat/x\\n.stat' is too old. Remove it"},
      {"tab\there", "tab\\there"},
      {"soh\x01", "soh\\x01"},
      {"end\\", "end\\\\"},
  };
  InitLog(vand_log::kDebug);
  for (const auto& pair : pairs) {
    for (const std::string& message : pair) log_.Write(vand_log::kNotice, "%s", message.c_str());
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2 * std::size(pairs));
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE(pairs[i][1]);
    const std::string first = MessageOf(lines[2 * i]);
    const std::string second = MessageOf(lines[2 * i + 1]);
    EXPECT_NE(first, second);
    for (const auto& [shown, message] : {std::pair{first, pairs[i][0]}, std::pair{second, pairs[i][1]}}) {
      const std::optional<std::string> back = UnescapeLogMessage(shown);
      ASSERT_TRUE(back.has_value()) << shown;
      EXPECT_TRUE(*back == message) << shown;
    }
  }
  EXPECT_EQ(MessageOf(lines[0]), "File 'var/qorstat/x\\n.stat' is too old. Remove it");
  EXPECT_EQ(MessageOf(lines[1]), "File 'var/qorstat/x\\\\n.stat' is too old. Remove it");
}

}  // namespace
}  // namespace qorstat_test
