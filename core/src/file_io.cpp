// Reading and writing whole files (ReadE, Write with its publication
// fallbacks, RemoveFile), and the files taken beneath a directory held open
// (HeldEntry, HeldFile), through the system calls of system_calls.h.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
int SystemOpenBeneath(int dir, const char* path, int flags) {
  // The C library of Debian 12 has no wrapper for openat2.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}
int SystemLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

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

// The whole content of the file open on `fd` (from OpenForReading or
// HeldEntry::Take, named `path` in errors), which must be a regular file.
std::string ReadRegular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FromErrno("look at", path, errno);
  if (!S_ISREG(st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  // A regular file: its reads may block now, and must, since a file system
  // that honours O_NONBLOCK for regular files (some network file systems)
  // would otherwise end the read with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw FromErrno("read", path, errno);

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
    const long n = Calls().read(fd, content.data() + used, content.size() - used);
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

// The most symbolic links that one walk below a directory follows, as the
// kernel allows on one path look-up.
constexpr int kMaxLinks = 40;

bool IsAbsentErrno(int err) { return err == ENOENT || err == ENOTDIR; }

// The components of `path`, without empty ones and ".".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// openat2 with RESOLVE_BENEATH, done by hand where the system lacks it: the
// relative path `path` is walked from `dir` one component at a time, each
// directory opened with O_NOFOLLOW and held while the walk is below it, each
// symbolic link read and its target walked in its place. ".." goes back to
// the directory held one step up and never above `dir`; an absolute link or
// a ".." above `dir` fails with EXDEV, as openat2 does. The last component
// is opened with `flags` and O_NOFOLLOW. Returns a descriptor, or -1 with
// errno set.
int WalkBeneath(int dir, const std::string& path, int flags) {
  if (!path.empty() && path.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> todo = Components(path);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  std::vector<Fd> below;                   // the directories walked into
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (below.empty()) {
        errno = EXDEV;
        return -1;
      }
      below.pop_back();
      continue;
    }
    const int at = below.empty() ? dir : below.back().Get();
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(at, name.c_str(), target.data(), target.size());
    if (n >= 0) {
      if (++links > kMaxLinks || static_cast<std::size_t>(n) >= target.size()) {
        errno = ELOOP;
        return -1;
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.empty() || target.front() == '/') {
        errno = target.empty() ? ENOENT : EXDEV;
        return -1;
      }
      std::vector<std::string> parts = Components(target);
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    // EINVAL: an entry that is no symbolic link.
    if (errno != EINVAL) return -1;
    if (todo.empty()) {
      const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      // ELOOP: the entry became a link after it was read; walk it again.
      if (fd < 0 && errno == ELOOP && ++links <= kMaxLinks) {
        todo.push_back(name);
        continue;
      }
      return fd;
    }
    Fd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return -1;
    below.push_back(std::move(next));
  }
  // The path ends at a directory ("sub/.." or a link to one).
  return ::openat(below.empty() ? dir : below.back().Get(), ".", flags | O_CLOEXEC);
}

// Opens the relative path `path` beneath `dir`: openat2 where the system
// has it, else the walk; EAGAIN (a rename elsewhere during the look-up,
// which openat2 reports to be safe) is tried again.
int OpenBeneath(int dir, const std::string& path, int flags) {
  for (int tries = 0;; ++tries) {
    const int fd = Calls().open_beneath(dir, path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 || errno != EAGAIN || tries == 8) {
      if (fd < 0 && errno == ENOSYS) return WalkBeneath(dir, path, flags);
      return fd;
    }
  }
}

// The (device, inode) of the entry that `st` describes.
bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The part of the canonical absolute path `canonical` below the directory
// open on `dir_fd`, found as the deepest ancestor of `canonical` (itself
// included when `self` is true) that is that very directory; false when no
// ancestor is. Ancestors that cannot be looked at are passed over.
bool BelowDir(int dir_fd, const std::string& canonical, bool self, std::string& below) {
  struct stat held {};
  if (::fstat(dir_fd, &held) != 0) throw FromErrno("look at", "a directory held", errno);
  std::size_t end = canonical.size();
  if (!self) end = canonical.rfind('/', end == 0 ? 0 : end - 1);
  while (end != std::string::npos) {
    const std::string ancestor = end == 0 ? "/" : canonical.substr(0, end);
    struct stat st {};
    if (::stat(ancestor.c_str(), &st) == 0 && SameEntry(st, held)) {
      below = end + 1 >= canonical.size() ? std::string() : canonical.substr(end + 1);
      return true;
    }
    if (end == 0) break;
    end = canonical.rfind('/', end - 1);
  }
  return false;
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
          .read = &SystemRead,
          .open_beneath = &SystemOpenBeneath,
          .lock = &SystemLock};
}

void SetSystemCalls(const SystemCalls& calls) { Calls() = calls; }

const SystemCalls& CurrentSystemCalls() { return Calls(); }

std::string ReadE(const std::string& path) {
  const Fd fd = OpenForReading(path);
  return ReadRegular(fd.Get(), path);
}

HeldEntry::HeldEntry(const std::string& dir, const std::string& path) : dir_(dir), path_(path) {
  dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    if (IsAbsentErrno(errno) || errno == ENAMETOOLONG || errno == ELOOP) return;
    throw FromErrno("open directory", dir, errno);
  }
  const std::string canonical = vand_detail::CanonicalPath(path);
  std::string below;
  if (canonical.empty() || !BelowDir(dir_fd_, canonical, false, below)) return;
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string canonical_parent = vand_detail::CanonicalPath(parent);
  std::string parent_below;
  if (!canonical_parent.empty() && !name.empty() && name != "." && name != ".." &&
      BelowDir(dir_fd_, canonical_parent, true, parent_below)) {
    entry_ = parent_below.empty() ? name : parent_below + "/" + name;
  } else {
    entry_ = below;
  }
}

HeldEntry::~HeldEntry() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

HeldEntry::HeldEntry(HeldEntry&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      entry_(std::move(other.entry_)) {}

HeldEntry& HeldEntry::operator=(HeldEntry&& other) noexcept {
  if (this != &other) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

HeldFile HeldEntry::Take() const {
  using State = HeldFile::State;
  if (!IsInside()) throw vand_error::WithReason("read", path_, "it is not inside '" + dir_ + "'");
  const std::string& path = path_;
  Fd fd(OpenBeneath(dir_fd_, entry_, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    const int err = errno;
    // Another run took the file between the caller's checks and this open.
    if (IsAbsentErrno(err)) return HeldFile(State::kGone, -1, -1, {}, path);
    if (err == EXDEV) throw vand_error::WithReason("read", path, "it leads outside '" + dir_ + "'");
    throw FromErrno("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  if (!S_ISREG(st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  if (Calls().lock(fd.Get()) != 0) {
    if (errno == EWOULDBLOCK) return HeldFile(State::kBusy, -1, -1, {}, path);
    // ENOLCK: a file system without locks (an NFS mount without its lock
    // service); the file is sent unlocked, as it would be without this lock.
    if (errno != ENOLCK) throw FromErrno("lock", path, errno);
  }
  // Held now. The run that had the lock before may have sent and removed it,
  // or the entry may name another file by now: then it is not this run's.
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  if (st.st_nlink == 0) return HeldFile(State::kGone, -1, -1, {}, path);
  const Fd again(OpenBeneath(dir_fd_, entry_, O_PATH));
  struct stat now {};
  if (!again.Valid() || ::fstat(again.Get(), &now) != 0 || !SameEntry(st, now)) {
    if (!again.Valid() && !IsAbsentErrno(errno)) throw FromErrno("open", path, errno);
    return HeldFile(State::kGone, -1, -1, {}, path);
  }
  Fd dir(::fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0));
  if (!dir.Valid()) throw FromErrno("open directory", dir_, errno);
  return HeldFile(State::kHeld, dir.Release(), fd.Release(), entry_, path);
}

HeldFile::HeldFile(State state, int dir_fd, int fd, std::string entry, std::string path)
    : state_(state), dir_fd_(dir_fd), fd_(fd), entry_(std::move(entry)), path_(std::move(path)) {}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : state_(std::exchange(other.state_, State::kGone)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      entry_(std::move(other.entry_)),
      path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    state_ = std::exchange(other.state_, State::kGone);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    entry_ = std::move(other.entry_);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string HeldFile::Read() const {
  if (state_ != State::kHeld) throw vand_error::WithReason("read", path_, "the file is not held");
  return ReadRegular(fd_, path_);
}

void HeldFile::Remove() const {
  if (state_ != State::kHeld) throw vand_error::WithReason("remove", path_, "the file is not held");
  const std::size_t slash = entry_.rfind('/');
  Fd parent;
  if (slash != std::string::npos) {
    parent = Fd(OpenBeneath(dir_fd_, entry_.substr(0, slash), O_PATH | O_DIRECTORY));
    if (!parent.Valid()) {
      if (IsAbsentErrno(errno)) return;
      throw FromErrno("remove", path_, errno);
    }
  }
  const std::string name = slash == std::string::npos ? entry_ : entry_.substr(slash + 1);
  if (::unlinkat(parent.Valid() ? parent.Get() : dir_fd_, name.c_str(), 0) == 0 || errno == ENOENT) return;
  throw FromErrno("remove", path_, errno);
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
