// The core library's process log, written for real under a temporary working
// directory of each test.
#include <fcntl.h>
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
#include "process.h"
#include "system_call_stubs.h"
#include "temp_dir.h"
#include "vand/error.h"
#include "vand/log.h"

namespace qorstat_test {
namespace {

constexpr const char* kLogPath = "var/log/core.log";

// Set once any test of this process opened the log; the log cannot be closed.
bool log_opened = false;

void InitLog(vand_log::Level level) {
  vand_log::Init("core", level);
  log_opened = true;
}

// "YYYY-MM-DD HH:MM:SS.mmm [pid] " then the channel and the level.
std::string StampPattern() {
  return R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[)" + std::to_string(::getpid()) + R"(\] )";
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
  EXPECT_EQ(OpenDescriptors(), before);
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
      {"link to /dev/null", [] { MakeSymlink("/dev/null", kLogPath); }, "written"},
      {"link to /dev/zero, a character device other than /dev/null", [] { MakeSymlink("/dev/zero", kLogPath); },
       refused.c_str()},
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
      {"directory", [] { MakeDirs(kLogPath); }, "cannot open the log 'var/log/core.log': Is a directory"},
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
