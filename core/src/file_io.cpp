// Reading and writing whole files (ReadE, ReadInside, Write with its publication
// fallbacks, RemoveFile), through the system calls of system_calls.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "fd.h"
#include "paths.h"
#include "system_calls.h"
#include "vand/error.h"
#include "vand/file.h"
#include "vand/str.h"

namespace vand_file {
namespace {

using vand_detail::Fd;
using vand_error::FromErrno;

int SystemCreateTemp(char* pattern) { return ::mkostemp(pattern, O_CLOEXEC); }
int SystemSetMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int SystemSync(int fd) { return ::fsync(fd); }
int SystemClose(int fd) { return ::close(fd); }
int SystemRename(const char* from, const char* to) { return ::rename(from, to); }
int SystemRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int SystemLink(const char* from, const char* to) { return ::link(from, to); }
int SystemRemove(const char* path) { return ::unlink(path); }
int SystemCreateExclusive(const char* path, unsigned mode) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
}
int SystemOpenDir(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
long SystemRead(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

SystemCalls& Calls() {
  static SystemCalls calls = DefaultSystemCalls();
  return calls;
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  const int err = vand_detail::WriteAll(fd, text, Calls().write);
  if (err != 0) throw FromErrno("write", path, err);
}

// Writes `text` into the open file `fd` (named `path` in errors), gives it
// `mode`, syncs and closes it.
void FillAndClose(Fd& fd, std::string_view text, unsigned mode, const std::string& path) {
  const SystemCalls& sys = Calls();
  WriteAll(fd.Get(), text, path);
  if (sys.set_mode(fd.Get(), mode) != 0) throw FromErrno("set the mode of", path, errno);
  if (sys.sync(fd.Get()) != 0) throw FromErrno("sync", path, errno);
  // close(2) frees the descriptor even when it fails.
  if (sys.close(fd.Release()) != 0) throw FromErrno("close", path, errno);
}

// Removes a file of this call's own making (a temporary file, or a target
// created exclusively) unless it was published.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) Calls().remove(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }
  // Removes the file now; throws when it cannot.
  void RemoveNow() {
    const std::string path = std::exchange(path_, std::string());
    if (Calls().remove(path.c_str()) != 0 && errno != ENOENT) throw FromErrno("remove", path, errno);
  }

 private:
  std::string path_;
};

// Publishes the written and synced temporary file `temp` under `path`,
// never over an existing entry; see Write.
void PublishWithoutReplacing(TempFileGuard& temp_guard, const std::string& temp, const std::string& path,
                             std::string_view text, unsigned mode) {
  const SystemCalls& sys = Calls();
  // Atomic, and nothing is left behind: the one name moves.
  if (sys.rename_noreplace(temp.c_str(), path.c_str()) == 0) {
    temp_guard.Release();
    return;
  }
  int err = errno;
  // EINVAL: the file system does not support RENAME_NOREPLACE (ENOSYS: the
  // kernel has no renameat2).
  if (err != EINVAL && err != ENOSYS) throw FromErrno("create", path, err);

  // link(2) refuses an existing name just as well; the temporary name goes
  // before the directory is synced, so both changes become durable together.
  if (sys.link(temp.c_str(), path.c_str()) == 0) {
    temp_guard.RemoveNow();
    return;
  }
  err = errno;
  // EPERM: the file system has no hard links.
  if (err != EPERM) throw FromErrno("create", path, err);

  // Neither: create the target itself, exclusively, and write it there.
  temp_guard.RemoveNow();
  Fd fd(sys.create_exclusive(path.c_str(), mode));
  if (!fd.Valid()) throw FromErrno("create", path, errno);
  // The entry is this call's own (O_EXCL): it goes again unless complete.
  TempFileGuard target_guard(path);
  FillAndClose(fd, text, mode, path);
  target_guard.Release();
}

// Opens `path` for reading without blocking: O_NONBLOCK keeps a FIFO from
// blocking the open. ReadRegular then refuses anything but a regular file.
Fd OpenForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) throw FromErrno("open", path, errno);
  return fd;
}

// The absolute path of the entry open on `fd` (named `path` in errors), as
// the kernel keeps it: symbolic links resolved, " (deleted)" appended once
// the entry is removed.
std::string DescriptorPath(int fd, const std::string& path) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) throw FromErrno("resolve the open file", path, errno);
  if (static_cast<std::size_t>(n) >= target.size()) throw FromErrno("resolve the open file", path, ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The whole content of the file open on `fd` (from OpenForReading, named
// `path` in errors), which must be a regular file.
std::string ReadRegular(Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  if (!S_ISREG(st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  // A regular file: its reads may block now, and must, since a file system
  // that honours O_NONBLOCK for regular files (some network file systems)
  // would otherwise end the read with EAGAIN.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw FromErrno("read", path, errno);

  // Read into a string one byte longer than the file is now, so that the
  // read that meets the end has room and the string is never reallocated
  // (a reallocation copies the whole content into a buffer twice its size);
  // keep going past it in case the file grew meanwhile, and cut it where it
  // ends.
  std::string content;
  str::Reserve(content, static_cast<std::size_t>(st.st_size) + 1);
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() + 65536);
    const long n = Calls().read(fd.Get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FromErrno("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

}  // namespace

SystemCalls DefaultSystemCalls() {
  return {.create_temp = &SystemCreateTemp,
          .write = &vand_detail::SystemWrite,
          .set_mode = &SystemSetMode,
          .sync = &SystemSync,
          .close = &SystemClose,
          .rename = &SystemRename,
          .rename_noreplace = &SystemRenameNoReplace,
          .link = &SystemLink,
          .remove = &SystemRemove,
          .create_exclusive = &SystemCreateExclusive,
          .open_dir = &SystemOpenDir,
          .read = &SystemRead};
}

void SetSystemCalls(const SystemCalls& calls) { Calls() = calls; }

const SystemCalls& CurrentSystemCalls() { return Calls(); }

std::string ReadE(const std::string& path) {
  Fd fd = OpenForReading(path);
  return ReadRegular(fd, path);
}

std::string ReadInside(const std::string& dir, const std::string& path) {
  Fd fd = OpenForReading(path);
  // What was opened, named by the descriptor itself, whatever `path` names
  // before or after: a link swapped in after the caller's checks is seen.
  const std::string opened = DescriptorPath(fd.Get(), path);
  const std::string parent = vand_detail::CanonicalPath(dir);
  if (parent.empty() || !vand_detail::LiesInside(parent, opened)) {
    throw vand_error::WithReason("read", path, "it leads to '" + opened + "', outside '" + dir + "'");
  }
  return ReadRegular(fd, path);
}

void Write(const std::string& path, std::string_view text, const WriteOptions& options) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw vand_error::WithReason("write", path, "not a file name");

  const SystemCalls& sys = Calls();
  // A short fixed pattern, so that a long file name still leaves room for it.
  std::string temp = dir + "/.vand-write.XXXXXX";
  Fd fd(sys.create_temp(temp.data()));
  if (!fd.Valid()) throw FromErrno("create a temporary file in", dir, errno);
  TempFileGuard guard(temp);
  FillAndClose(fd, text, options.mode, temp);

  if (options.replace) {
    if (sys.rename(temp.c_str(), path.c_str()) != 0) throw FromErrno("replace", path, errno);
    guard.Release();
  } else {
    PublishWithoutReplacing(guard, temp, path, text, options.mode);
  }

  Fd dir_fd(sys.open_dir(dir.c_str()));
  if (!dir_fd.Valid()) throw FromErrno("open", dir, errno);
  if (sys.sync(dir_fd.Get()) != 0) throw FromErrno("sync", dir, errno);
}

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  throw FromErrno("remove", path, errno);
}

}  // namespace vand_file
