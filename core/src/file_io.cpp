// Reading and writing whole files (ReadE, Write with its publication
// fallbacks, RemoveFile), and the files taken beneath a directory held open
// (HeldEntry, HeldFile, which look up everything beneath it through
// beneath.h), through the system calls of system_calls.h.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "beneath.h"
#include "fd.h"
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
int SystemHoldDir(const char* path) { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }
long SystemReadLink(int dir, const char* name, char* buffer, std::size_t size) {
  return ::readlinkat(dir, name, buffer, size);
}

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

bool IsAbsentErrno(int err) { return err == ENOENT || err == ENOTDIR; }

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
          .lock = &SystemLock,
          .hold_dir = &SystemHoldDir,
          .read_link = &SystemReadLink};
}

void SetSystemCalls(const SystemCalls& calls) { Calls() = calls; }

const SystemCalls& CurrentSystemCalls() { return Calls(); }

std::string ReadE(const std::string& path) {
  const Fd fd = OpenForReading(path);
  return ReadRegular(fd.Get(), path);
}

HeldEntry::HeldEntry(const std::string& dir) : dir_(dir) {
  dir_fd_ = Calls().hold_dir(dir.c_str());
  if (dir_fd_ < 0 && !IsAbsentErrno(errno) && errno != ENAMETOOLONG && errno != ELOOP) {
    throw FromErrno("open directory", dir, errno);
  }
}

namespace {

// The directory part of `path` (all before its last "/"; "." when there is
// none) opened by name, when its last component is a plain name; -1
// otherwise, or when it cannot be opened.
int OpenDirPart(const std::string& path, std::string& name) {
  const std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  const std::string part = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::open(part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

HeldEntry::HeldEntry(const std::string& dir, const std::string& path) : path_(path) {
  std::string below;
  // A path spelled other than through `dir` is inside only when its own
  // directory is the directory held (a file given by a link's target): that
  // directory is opened by name before the directory is held, and only the
  // identity of the two is compared, so its entries are never looked up by
  // name.
  Fd dir_part;
  std::string name;
  const bool spelled_below = vand_detail::PathBelow(dir, path, below);
  if (!spelled_below) dir_part = Fd(OpenDirPart(path, name));
  *this = HeldEntry(dir);
  path_ = path;
  if (dir_fd_ < 0) return;
  if (!spelled_below) {
    struct stat part {};
    struct stat held {};
    if (!dir_part.Valid() || ::fstat(dir_part.Get(), &part) != 0 || ::fstat(dir_fd_, &held) != 0 ||
        !vand_detail::SameEntry(part, held)) {
      return;
    }
    below = name;
  }
  // From here on, every look-up starts from the directory held.
  const Fd fd(vand_detail::OpenBeneath(dir_fd_, below, O_PATH));
  if (!fd.Valid()) {
    const int err = errno;
    // Missing, or leading outside: not inside, as for a path that is not.
    if (IsAbsentErrno(err) || err == EXDEV || err == ELOOP || err == ENAMETOOLONG) return;
    throw FromErrno("look at", path, err);
  }
  struct stat st {};
  struct stat held {};
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  if (::fstat(dir_fd_, &held) != 0) throw FromErrno("look at", dir, errno);
  if (vand_detail::SameEntry(st, held)) return;  // the directory itself ("sub/..")
  entry_ = below;
  is_file_ = S_ISREG(st.st_mode);
}

HeldEntry::~HeldEntry() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

HeldEntry::HeldEntry(HeldEntry&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      entry_(std::move(other.entry_)),
      is_file_(other.is_file_) {}

HeldEntry& HeldEntry::operator=(HeldEntry&& other) noexcept {
  if (this != &other) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    entry_ = std::move(other.entry_);
    is_file_ = other.is_file_;
  }
  return *this;
}

namespace {

// The directory `parent` (a path below the directory `dir`, empty for `dir`
// itself), opened beneath `dir`; -1 with errno set when it cannot be.
int OpenParent(int dir, const std::string& parent) {
  if (parent.empty()) return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  return vand_detail::OpenBeneath(dir, parent, O_PATH | O_DIRECTORY);
}

}  // namespace

bool HeldEntry::Exists() const {
  std::string parent_path;
  std::string name;
  if (!IsInside() || !vand_detail::SplitEntry(entry_, parent_path, name)) return false;
  const Fd parent(OpenParent(dir_fd_, parent_path));
  struct stat st {};
  if (parent.Valid() && vand_detail::LookAtEntry(parent.Get(), name, st) == 0) return true;
  const int err = errno;
  if (IsAbsentErrno(err) || err == EXDEV || err == ELOOP || err == ENAMETOOLONG) return false;
  throw FromErrno("look at", path_, err);
}

HeldFile HeldEntry::Take() const {
  using State = HeldFile::State;
  if (!IsInside()) throw vand_error::WithReason("read", path_, "it is not inside '" + dir_ + "'");
  const std::string& path = path_;
  std::string parent_path;
  std::string name;
  if (!vand_detail::SplitEntry(entry_, parent_path, name)) {
    throw vand_error::WithReason("read", path, "not a regular file");
  }
  Fd parent(OpenParent(dir_fd_, parent_path));
  Fd fd;
  if (parent.Valid()) fd = Fd(vand_detail::OpenBeneath(dir_fd_, entry_, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    const int err = errno;
    // Another run took the file between the caller's checks and this open.
    if (IsAbsentErrno(err)) return HeldFile(State::kGone, -1, -1, {}, {}, path);
    if (err == EXDEV) throw vand_error::WithReason("read", path, "it leads outside '" + dir_ + "'");
    throw FromErrno("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  if (!S_ISREG(st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  const vand_detail::LockResult lock = vand_detail::Lock(fd.Get());
  if (lock == vand_detail::LockResult::kBusy) return HeldFile(State::kBusy, -1, -1, {}, {}, path);
  if (lock == vand_detail::LockResult::kFailed) throw FromErrno("lock", path, errno);
  const std::string entry_name = name;
  if (lock == vand_detail::LockResult::kNoLocks) {
    // A file system without locks: the entry is claimed instead, renamed to
    // a name of this run's own, which one run only achieves.
    std::string claimed;
    const int rc = vand_detail::Claim(parent.Get(), name, claimed);
    if (rc < 0) throw FromErrno("claim", path, errno);
    if (rc == 0) return HeldFile(State::kGone, -1, -1, {}, {}, path);
    name = claimed;
  }
  // Held now. The run that had the lock before may have sent and removed it,
  // or the entry may name another file by now: then it is not this run's.
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  const std::string now_path = parent_path.empty() ? name : parent_path + "/" + name;
  const Fd again(st.st_nlink == 0 ? -1 : vand_detail::OpenBeneath(dir_fd_, now_path, O_PATH));
  struct stat now {};
  struct stat entry {};
  if (!again.Valid() || ::fstat(again.Get(), &now) != 0 || !vand_detail::SameEntry(st, now) ||
      vand_detail::LookAtEntry(parent.Get(), name, entry) != 0) {
    const int err = errno;
    // A claimed entry that is not the file opened goes back to its name.
    if (lock == vand_detail::LockResult::kNoLocks) vand_detail::Unclaim(parent.Get(), name, entry_name);
    if (st.st_nlink != 0 && !again.Valid() && !IsAbsentErrno(err)) throw FromErrno("open", path, err);
    return HeldFile(State::kGone, -1, -1, {}, {}, path);
  }
  return HeldFile(State::kHeld, parent.Release(), fd.Release(), name, entry, path);
}

HeldFile::HeldFile(State state, int parent_fd, int fd, std::string name, const struct stat& entry, std::string path)
    : state_(state),
      parent_fd_(parent_fd),
      fd_(fd),
      name_(std::move(name)),
      entry_dev_(static_cast<std::uint64_t>(entry.st_dev)),
      entry_ino_(static_cast<std::uint64_t>(entry.st_ino)),
      path_(std::move(path)) {}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : state_(std::exchange(other.state_, State::kGone)),
      parent_fd_(std::exchange(other.parent_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      entry_dev_(other.entry_dev_),
      entry_ino_(other.entry_ino_),
      path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (parent_fd_ >= 0) ::close(parent_fd_);
    state_ = std::exchange(other.state_, State::kGone);
    parent_fd_ = std::exchange(other.parent_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    entry_dev_ = other.entry_dev_;
    entry_ino_ = other.entry_ino_;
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
  struct stat expected {};
  expected.st_dev = static_cast<dev_t>(entry_dev_);
  expected.st_ino = static_cast<ino_t>(entry_ino_);
  if (vand_detail::RemoveIfSame(parent_fd_, name_, expected) < 0) throw FromErrno("remove", path_, errno);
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
