// Preloaded (LD_PRELOAD) into a run of the command by the tests. When the
// process opens its log ("qorvandstat.log"), the file named by the
// environment variable QORSTAT_TEST_REMOVE_ON_LOG_OPEN is removed first, once:
// as if another process took the statistics file after the command's checks
// and before its upload. With QORSTAT_TEST_LINK_ON_LOG_OPEN set as well, a
// symbolic link to that variable's value takes the file's place: the entry
// swapped after the checks. Without the variables every call passes straight
// on.
// The C library's checked inline versions of open() would clash with the
// definitions here.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kLogName = "qorvandstat.log";

std::atomic<bool> removed{false};

void RemoveIfTheLogOpens(const char* path) {
  if (path == nullptr || removed.load()) return;
  const std::string_view name(path);
  const std::size_t slash = name.rfind('/');
  if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) != kLogName) return;
  const char* victim = std::getenv("QORSTAT_TEST_REMOVE_ON_LOG_OPEN");
  if (victim == nullptr || removed.exchange(true)) return;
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
  RemoveIfTheLogOpens(path);
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  RemoveIfTheLogOpens(path);
  static const auto next = Next<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  RemoveIfTheLogOpens(path);
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  RemoveIfTheLogOpens(path);
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat64");
  return next(dir, path, flags, mode);
}

}  // extern "C"
