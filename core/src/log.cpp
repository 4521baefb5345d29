#include "vand/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "beneath.h"
#include "fd.h"
#include "log_lock.h"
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
// disk) leaves a part of a line at the end of the log, whichever process
// wrote it. A record that finds the log ending so begins with a newline, so
// that it is never glued to that part. The part is not cut off again: with
// other processes appending, the end of the log at the moment of the failure
// is no longer known, and a truncation could cut their records.
//
// So that no part of a line lands between the look at the log's last byte
// and the record after it, every record of every process goes out under an
// exclusive lock of the log (a record lock of fcntl(2) on the whole file,
// which belongs to the process), which a record takes only for its
// own look and write. Where the file system has no locks (ENOLCK), or the
// lock's waits add up to longer than any record takes (kLockWaitMs: whoever
// holds it writes no record, and may hold it for good, as anyone who can
// open the log can), the records of this open log go out without it: the
// last byte is still read before each, only no longer in one step with the
// write. A log that the process may write but not read is opened for
// writing only; then only the parts of lines that this process left are
// known, and `mid_line` tells of them.
struct ProcessLog {
  vand_detail::Fd fd;
  Level level = -1;
  std::string path;
  bool regular = false;     // a regular file (not /dev/null): locked, and its end looked at
  bool readable = false;    // opened for reading too: its last byte is read before each record
  bool locking = true;      // the lock is taken around each record
  bool mid_line = false;    // the last write of this process cut its record short
  off_t end = -1;           // where the log ended after this process's last record; -1: not known
  int batches = 0;          // Batch objects alive
  bool held = false;        // the lock is held between two records of a batch
  int held_records = 0;     // records written under the lock now held
  long long waited_ms = 0;  // time spent waiting for the lock since the log was opened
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

// A lock of the whole file that belongs to this process (fcntl(2)'s record
// locks): a process forked after the log was opened shares its open file,
// which flock(2) and open file description locks would treat as one holder.
int SystemLock(int fd, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  return ::fcntl(fd, F_SETLK, &whole);
}

LockCall lock_call = &SystemLock;

// True when the log ends in the middle of a line: read from the file where
// it can be, so that a part of a line that another process left counts too;
// otherwise (a log this process may not read, or one it cannot look at now)
// what this process's own last write left. Where nobody has written since
// this process's last record, the log still ends where that record ended
// (`end`): one read of two bytes from the last byte before that end, which
// finds that one byte and nothing after it, tells both, for the price of
// the one read. Otherwise the size is looked up anew; `end` is set to it.
bool EndsMidLine(ProcessLog& log) {
  if (!log.readable) return log.mid_line;
  char last[2] = {'\n', '\n'};
  if (log.end > 0 && ::pread(log.fd.Get(), last, 2, log.end - 1) == 1) return last[0] != '\n';
  log.end = -1;
  struct stat st {};
  if (::fstat(log.fd.Get(), &st) != 0) return log.mid_line;
  if (st.st_size > 0 && ::pread(log.fd.Get(), last, 1, st.st_size - 1) != 1) return log.mid_line;
  log.end = st.st_size;
  return last[0] != '\n';
}

// Sleeps for `ns` nanoseconds, or less when a signal comes.
void Pause(long ns) {
  const struct timespec pause = {0, ns};
  ::nanosleep(&pause, nullptr);
}

long long MonotonicMs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Gives back the lock that `log` holds.
void Release(ProcessLog& log) {
  lock_call(log.fd.Get(), F_UNLCK);
  log.held = false;
  log.held_records = 0;
}

// The exclusive lock of the log for one record: taken on construction where
// the log takes locks, given back on destruction. It never fails: where the
// lock cannot be had (no locks on this file system, or taken for longer
// than kLockWaitMs in all since the log was opened), the log gives the lock up for good and the record goes
// out without it. The lock is not waited for in fcntl(2) itself (F_SETLKW), which
// would wait for as long as anyone holds it; it is tried again after
// pauses that grow from 20 us to 1 ms.
class RecordLock {
 public:
  explicit RecordLock(ProcessLog& log) : log_(log) {
    if (!log.regular || !log.locking) return;
    if (log.held) {  // kept from the batch's last record
      held_ = true;
      return;
    }
    long long started = -1;
    long pause_ns = 20000;
    while (lock_call(log.fd.Get(), F_WRLCK) != 0) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        log.locking = false;  // ENOLCK, or no lock at all for this file
        return;
      }
      const long long now = MonotonicMs();
      if (started < 0) started = now;
      // One budget for all the waits of the log: whoever takes the lock
      // again and again, each time for less than kLockWaitMs, stalls the
      // records no longer than one wait would.
      if (log.waited_ms + (now - started) >= kLockWaitMs) {
        log.waited_ms += now - started;
        log.locking = false;
        return;
      }
      Pause(pause_ns);
      pause_ns = std::min(pause_ns * 2, 1000000L);
    }
    if (started >= 0) log.waited_ms += MonotonicMs() - started;
    held_ = true;
  }
  ~RecordLock() {
    if (!held_) return;
    // Within a batch the lock stays taken for the next record, for
    // kBatchRecords records at most.
    log_.held = true;
    if (log_.batches > 0 && ++log_.held_records < kBatchRecords) return;
    Release(log_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  ProcessLog& log_;
  bool held_ = false;
};

// The directory `name` in the directory `dir` (`path` in messages), found by
// the walk with kSafe, and made (mode 0755) when it is missing.
vand_detail::Fd HoldDir(int dir, const std::string& dir_name, const std::string& name, const std::string& path) {
  for (int tries = 0; tries < 4; ++tries) {
    vand_detail::Chased found;
    vand_detail::Refusal refusal;
    if (vand_detail::Chase(dir, name, vand_detail::kSafe, found, &refusal, dir_name) != 0) {
      vand_detail::ThrowChase("create directory", path, errno, refusal);
    }
    if (found.entry.Valid()) {
      if (!S_ISDIR(found.st.st_mode)) throw vand_error::FromErrno("create directory", path, EEXIST);
      return std::move(found.entry);
    }
    vand_detail::Fd made(vand_detail::Create(found, true, 0, 0755));
    if (made.Valid()) return made;
    if (errno != EEXIST) throw vand_error::FromErrno("create directory", path, errno);
  }
  throw vand_error::FromErrno("create directory", path, EAGAIN);
}

// Opens the log file `name` in the directory `dir` (`path` in messages) for
// appending records, and for reading its last byte where this process may
// read it, creating it if missing, into `log`. It is found by the walk with
// kSafe, and its type is known before it is opened: nothing but a regular
// file (or /dev/null) is opened at all, so no device is ever opened and no
// FIFO waited on; it is created only where nothing is (O_EXCL, a dangling
// link's target included), never through a link put there since. The
// descriptor never takes 0, 1 or 2, closed as they may be in a host that
// loads the library: what is written to a standard stream would go into
// the log.
void OpenForAppending(int dir, const std::string& dir_name, const std::string& name, const std::string& path,
                      ProcessLog& log) {
  constexpr int kFlags = O_APPEND | O_NOCTTY | O_NONBLOCK;
  vand_detail::Fd fd;
  bool readable = true;
  for (int tries = 0; tries < 4 && !fd.Valid(); ++tries) {
    vand_detail::Chased found;
    vand_detail::Refusal refusal;
    if (vand_detail::Chase(dir, name, vand_detail::kSafe, found, &refusal, dir_name) != 0) {
      vand_detail::ThrowChase("open the log", path, errno, refusal);
    }
    if (!found.entry.Valid()) {
      fd = vand_detail::Fd(vand_detail::Create(found, false, O_RDWR | kFlags, 0644));
      if (!fd.Valid() && errno != EEXIST) throw vand_error::FromErrno("open the log", path, errno);
      continue;
    }
    if (!S_ISREG(found.st.st_mode) && !IsDevNull(found.st)) {
      throw vand_error::WithReason("open the log", path, "not a regular file");
    }
    readable = true;
    fd = vand_detail::Fd(vand_detail::Reopen(found, O_RDWR | kFlags));
    if (!fd.Valid() && errno == EACCES) {
      readable = false;
      fd = vand_detail::Fd(vand_detail::Reopen(found, O_WRONLY | kFlags));
    }
    if (!fd.Valid() && errno != ESTALE) throw vand_error::FromErrno("open the log", path, errno);
  }
  if (!fd.Valid()) throw vand_error::FromErrno("open the log", path, EAGAIN);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw vand_error::FromErrno("look at the log", path, errno);
  if (!S_ISREG(st.st_mode) && !IsDevNull(st)) throw vand_error::WithReason("open the log", path, "not a regular file");
  // A file: its writes may wait now (a network file system that honours
  // O_NONBLOCK could otherwise end one with EAGAIN).
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw vand_error::FromErrno("open the log", path, errno);
  }
  if (fd.Get() <= STDERR_FILENO) {
    vand_detail::Fd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.Valid()) throw vand_error::FromErrno("open the log", path, errno);
    fd = std::move(moved);
  }
  log.fd = std::move(fd);
  log.regular = S_ISREG(st.st_mode);
  log.readable = readable && log.regular;
  log.locking = true;
  // A log this process cannot read counts as ending with a newline.
  log.mid_line = false;
}

}  // namespace

void SetLockCall(LockCall call) { lock_call = call != nullptr ? call : &SystemLock; }

void Init(const std::string& name, Level level) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw vand_error::WithReason("open the log", name, "not a plain log name");
  }
  std::string path = "var/log/" + name + ".log";
  const vand_detail::Fd var = HoldDir(AT_FDCWD, ".", "var", "var");
  const vand_detail::Fd logs = HoldDir(var.Get(), "var", "log", "var/log");
  ProcessLog opened;
  OpenForAppending(logs.Get(), "var/log", name + ".log", path, opened);
  ProcessLog& log = TheLog();
  log.fd = std::move(opened.fd);
  log.regular = opened.regular;
  log.readable = opened.readable;
  log.locking = opened.locking;
  log.mid_line = opened.mid_line;
  log.end = -1;
  // Closing the log it replaces gave back a lock that a batch kept.
  log.held = false;
  log.held_records = 0;
  log.waited_ms = 0;
  log.level = level;
  log.path = std::move(path);
}

Batch::Batch() { ++TheLog().batches; }

Batch::~Batch() {
  ProcessLog& log = TheLog();
  if (--log.batches == 0 && log.held) Release(log);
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
  // The look at the log's end and the write are one step for every process
  // that writes records to it.
  const RecordLock lock(log);
  if (EndsMidLine(log)) record.insert(record.begin(), '\n');
  std::size_t written = 0;
  const int err = vand_detail::WriteAll(log.fd.Get(), record, vand_file::CurrentSystemCalls().write, &written);
  if (written > 0) log.mid_line = record[written - 1] != '\n';
  // Under the lock nobody else wrote since the look at the end; without it,
  // a wrong end is found out at the next look.
  if (log.end >= 0) log.end += static_cast<off_t>(written);
  if (err != 0) throw vand_error::FromErrno("write to the log", log.path, err);
}

}  // namespace vand_log
