#include "vand/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "fd.h"
#include "system_calls.h"
#include "vand/error.h"

namespace vand_log {
namespace {

// The process log: one descriptor opened with O_APPEND. A record goes out in
// one write(2), which lands whole at the end of the file even when several
// processes share it; only should the system take part of it (a full disk,
// a signal), is the rest written by further calls, and a record of another
// process may then come between the parts.
//
// A record that could not be written whole (the file size limit, a full
// disk) leaves a part of a line at the end of the log. The next record, of
// this process or of the next one to open the log, then begins with a
// newline, so that it is never glued to that part. The part is not cut off
// again: with other processes appending, the end of the log at the moment
// of the failure is no longer known, and a truncation could cut their
// records.
struct ProcessLog {
  vand_detail::Fd fd;
  Level level = -1;
  std::string path;
  bool mid_line = false;  // the log does not end with a newline
};

ProcessLog& TheLog() {
  static ProcessLog log;
  return log;
}

// The process id for the records. getpid(2) is a system call each time, and
// the sweep writes a record for every file it removes: the id is taken once,
// and taken anew in the child after a fork.
long ProcessId() {
  static std::atomic<long> pid{0};
  static std::once_flag once;
  std::call_once(once, [] {
    pid.store(static_cast<long>(::getpid()));
    ::pthread_atfork(nullptr, nullptr, [] { pid.store(static_cast<long>(::getpid())); });
  });
  return pid.load(std::memory_order_relaxed);
}

constexpr const char* kLevelNames[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return;
  throw vand_error::FromErrno("create directory", path, errno);
}

void AppendEscaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && c != '\\') {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    switch (byte) {
      case '\\': out.push_back('\\'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
  }
}

// True when `st` describes /dev/null, where an administrator may point the
// log to discard it.
bool IsDevNull(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// True when the regular file `path`, which `st` describes, is still that
// file and its last byte is no newline. It is opened again to be read, as
// the log's own descriptor is for writing only; a log that cannot be read
// counts as ending with one.
bool EndsMidLine(const std::string& path, const struct stat& st) {
  const vand_detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat now {};
  if (!fd.Valid() || ::fstat(fd.Get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return false;
  }
  char last = '\n';
  return now.st_size > 0 && ::pread(fd.Get(), &last, 1, now.st_size - 1) == 1 && last != '\n';
}

// Opens the log file `path` for appending records, creating it if missing.
// Nothing but a regular file (or /dev/null) is taken, and nothing makes the
// open wait: O_NONBLOCK turns the open of a FIFO without a reader into ENXIO
// instead of a wait for one, and the descriptor is then checked, so a FIFO
// with a reader (whose writes would wait once it is full) is refused too.
// The descriptor never takes 0, 1 or 2, closed as they may be in a host that
// loads the library: what is written to a standard stream would go into
// the log. `mid_line` tells whether the log ends in the middle of a line.
vand_detail::Fd OpenForAppending(const std::string& path, bool& mid_line) {
  vand_detail::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd.Valid()) {
    if (errno == ENXIO) throw vand_error::WithReason("open the log", path, "not a regular file");
    throw vand_error::FromErrno("open the log", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw vand_error::FromErrno("look at the log", path, errno);
  if (!S_ISREG(st.st_mode) && !IsDevNull(st)) throw vand_error::WithReason("open the log", path, "not a regular file");
  // A file: its writes may wait now (a network file system that honours
  // O_NONBLOCK could otherwise end one with EAGAIN).
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw vand_error::FromErrno("open the log", path, errno);
  }
  mid_line = S_ISREG(st.st_mode) && st.st_size > 0 && EndsMidLine(path, st);
  if (fd.Get() <= STDERR_FILENO) {
    vand_detail::Fd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.Valid()) throw vand_error::FromErrno("open the log", path, errno);
    fd = std::move(moved);
  }
  return fd;
}

}  // namespace

void Init(const std::string& name, Level level) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw vand_error::WithReason("open the log", name, "not a plain log name");
  }
  MakeDir("var");
  MakeDir("var/log");
  std::string path = "var/log/" + name + ".log";
  bool mid_line = false;
  vand_detail::Fd fd = OpenForAppending(path, mid_line);
  ProcessLog& log = TheLog();
  log.fd = std::move(fd);
  log.mid_line = mid_line;
  log.level = level;
  log.path = std::move(path);
}

Module::Module(std::string name, std::string product) : label_(std::move(product) + "." + std::move(name)) {}

bool Module::Check(Level level) const {
  const ProcessLog& log = TheLog();
  return log.fd.Valid() && level >= 0 && level <= log.level;
}

std::string FormatRecord(const std::string& label, Level level, std::string_view message) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The local date and time down to the second, formatted again only when
  // the second changes: a sweep writes thousands of records a second.
  thread_local time_t stamp_second = -1;
  thread_local char stamp[32];
  thread_local std::size_t stamp_len = 0;
  if (now.tv_sec != stamp_second) {
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    stamp_len = n > 0 ? static_cast<std::size_t>(n) : 0;
    stamp_second = now.tv_sec;
  }
  const long ms = now.tv_nsec / 1000000L;
  char pid[24];
  const auto pid_end = std::to_chars(pid, pid + sizeof pid, ProcessId()).ptr;
  std::string record;
  record.reserve(stamp_len + 3 + 3 + static_cast<std::size_t>(pid_end - pid) + label.size() + message.size() + 16);
  record.append(stamp, stamp_len);
  record.push_back(static_cast<char>('0' + ms / 100));
  record.push_back(static_cast<char>('0' + ms / 10 % 10));
  record.push_back(static_cast<char>('0' + ms % 10));
  record.append(" [");
  record.append(pid, pid_end);
  record.append("] ");
  record.append(label);
  record.push_back(' ');
  if (level >= 0 && level <= kDebug) {
    record.append(kLevelNames[level]);
  } else {
    record.append("LEVEL").append(std::to_string(level));
  }
  record.append(": ");
  AppendEscaped(record, message);
  return record;
}

void Module::Write(Level level, const char* format, ...) const {
  ProcessLog& log = TheLog();
  if (!log.fd.Valid()) throw vand_error::WithReason("write to the log", label_, "the log is not initialised");

  // Format into a stack buffer; a longer message is formatted again into a
  // buffer of its exact size, so nothing is cut.
  char small[1024];
  std::vector<char> large;
  const char* text = small;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int len = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (len >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<std::size_t>(len) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  if (len < 0) throw vand_error::WithReason("format a record for", log.path, "bad format");

  std::string record = FormatRecord(label_, level, std::string_view(text, static_cast<std::size_t>(len)));
  record.push_back('\n');
  if (log.mid_line) record.insert(record.begin(), '\n');
  std::size_t written = 0;
  const int err = vand_detail::WriteAll(log.fd.Get(), record, vand_file::CurrentSystemCalls().write, &written);
  if (written > 0) log.mid_line = record[written - 1] != '\n';
  if (err != 0) throw vand_error::FromErrno("write to the log", log.path, err);
}

}  // namespace vand_log
