// Preloaded (LD_PRELOAD) into a run of the command by the tests, it acts once,
// when the process opens its log ("qorvandstat.log"), after the command's
// checks and before its upload, as each variable of the environment says:
// - QORSTAT_TEST_DESCRIBE_ON_LOG_OPEN: the file where the standard
//   descriptors 0, 1 and 2 are noted, a line "N -> what it refers to" each
//   ("N -> closed" for one that is not open), followed by " (writable)" for
//   one open for writing;
// - QORSTAT_TEST_REMOVE_ON_LOG_OPEN: the file removed, as if another process
//   took the statistics file;
// - QORSTAT_TEST_LINK_ON_LOG_OPEN, with the one before: a symbolic link to
//   this value takes the removed file's place, the entry swapped after the
//   checks;
// - QORSTAT_TEST_EXCHANGE_ON_LOG_OPEN, with QORSTAT_TEST_REMOVE_ON_LOG_OPEN:
//   that entry is not removed but exchanged with this one (renameat2 with
//   RENAME_EXCHANGE), as whoever may rename entries in var/ can swap the
//   stat dir;
// - QORSTAT_TEST_WAIT_ON_LOG_OPEN: a directory where the run creates the file
//   "ready.PID" and then waits (up to a minute) until the file "go" appears,
//   so that a test can release several runs at one moment.
// Without the variables every call passes straight on.
// The C library's checked inline versions of open() would clash with the
// definitions here.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kLogName = "qorvandstat.log";

std::atomic<bool> acted{false};

// Notes what the standard descriptors refer to in the file `into`; they are
// read before that file is opened, which may take one of them.
void DescribeStandardDescriptors(const char* into) {
  std::string text;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    const int flags = ::fcntl(fd, F_GETFL);
    const bool writable = flags >= 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
    text += std::to_string(fd) + " -> " +
            (n < 0 ? std::string("closed") : std::string(target, static_cast<std::size_t>(n))) +
            (writable ? " (writable)" : "") + "\n";
  }
  const int fd = ::open(into, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Notes that this run is ready in `dir`, then waits until "go" is there.
void WaitForTheGo(const char* dir) {
  const std::string ready = std::string(dir) + "/ready." + std::to_string(::getpid());
  const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  const std::string go = std::string(dir) + "/go";
  for (int i = 0; i < 60000 && ::access(go.c_str(), F_OK) != 0; ++i) {
    const struct timespec millisecond = {0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
}

void ActIfTheLogOpens(const char* path) {
  if (path == nullptr || acted.load()) return;
  const std::string_view name(path);
  const std::size_t slash = name.rfind('/');
  if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) != kLogName || acted.exchange(true)) return;
  if (const char* into = std::getenv("QORSTAT_TEST_DESCRIBE_ON_LOG_OPEN")) DescribeStandardDescriptors(into);
  if (const char* dir = std::getenv("QORSTAT_TEST_WAIT_ON_LOG_OPEN")) WaitForTheGo(dir);
  const char* victim = std::getenv("QORSTAT_TEST_REMOVE_ON_LOG_OPEN");
  if (victim == nullptr) return;
  if (const char* other = std::getenv("QORSTAT_TEST_EXCHANGE_ON_LOG_OPEN")) {
    ::renameat2(AT_FDCWD, victim, AT_FDCWD, other, RENAME_EXCHANGE);
    return;
  }
  ::unlink(victim);
  if (const char* target = std::getenv("QORSTAT_TEST_LINK_ON_LOG_OPEN")) ::symlink(target, victim);
}

// The mode argument, which is there only when the flags create a file.
mode_t ModeArgument(int flags, va_list args) {
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? va_arg(args, mode_t) : 0;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each open call reads its mode argument, looks at the path, then hands
// everything on to the C library's own.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  ActIfTheLogOpens(path);
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  ActIfTheLogOpens(path);
  static const auto next = Next<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  ActIfTheLogOpens(path);
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  ActIfTheLogOpens(path);
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat64");
  return next(dir, path, flags, mode);
}

}  // extern "C"
