// Reading and writing whole files (ReadE, Write with its publication
// fallbacks, RemoveFile), and the files taken beneath a directory held open
// (HeldEntry, HeldFile, which look up everything beneath it through
// beneath.h), through the system calls of system_calls.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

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
int SystemLock(int fd, struct flock* byte) { return ::fcntl(fd, F_OFD_SETLK, byte); }
int SystemHoldDir(const char* path, vand_detail::Refusal* refusal) {
  vand_detail::Chased found;
  if (vand_detail::Chase(AT_FDCWD, path, vand_detail::kSafe, found, refusal) != 0) return -1;
  if (!found.entry.Valid()) {
    errno = ENOENT;
    return -1;
  }
  if (!S_ISDIR(found.st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return found.entry.Release();
}
long SystemReadLink(int dir, const char* name, char* buffer, std::size_t size) {
  return ::readlinkat(dir, name, buffer, size);
}
long SystemNow() { return static_cast<long>(::time(nullptr)); }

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
void PublishWithoutReplacing(TempFileGuard& temp_guard, const std::string& temp, const std::string& target,
                             const std::string& path, std::string_view text, unsigned mode) {
  const SystemCalls& sys = Calls();
  // Atomic, and nothing is left behind: the one name moves.
  if (sys.rename_noreplace(temp.c_str(), target.c_str()) == 0) {
    temp_guard.Release();
    return;
  }
  int err = errno;
  // EINVAL: the file system does not support RENAME_NOREPLACE (ENOSYS: the
  // kernel has no renameat2).
  if (err != EINVAL && err != ENOSYS) throw FromErrno("create", path, err);

  // link(2) refuses an existing name just as well; the temporary name goes
  // before the directory is synced, so both changes become durable together.
  if (sys.link(temp.c_str(), target.c_str()) == 0) {
    temp_guard.RemoveNow();
    return;
  }
  err = errno;
  // EPERM: the file system has no hard links.
  if (err != EPERM) throw FromErrno("create", path, err);

  // Neither: create the target itself, exclusively, and write it there.
  temp_guard.RemoveNow();
  Fd fd(sys.create_exclusive(target.c_str(), mode));
  if (!fd.Valid()) throw FromErrno("create", path, errno);
  // The entry is this call's own (O_EXCL): it goes again unless complete.
  TempFileGuard target_guard(target);
  FillAndClose(fd, text, mode, path);
  target_guard.Release();
}

// Opens `path` for reading without blocking, by the walk of beneath.h with
// kSafe: what is opened is known to be a regular file before it is opened,
// so neither a FIFO nor a device is ever opened. ReadRegular checks again.
Fd OpenForReading(const std::string& path) {
  vand_detail::Chased found;
  vand_detail::Refusal refusal;
  if (vand_detail::Chase(AT_FDCWD, path, vand_detail::kSafe, found, &refusal) != 0) {
    vand_detail::ThrowChase("open", path, errno, refusal);
  }
  if (!found.entry.Valid()) throw FromErrno("open", path, ENOENT);
  if (!S_ISREG(found.st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  Fd fd(vand_detail::Reopen(found, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) throw FromErrno("open", path, errno == ESTALE ? EAGAIN : errno);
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
          .lock = &SystemLock,
          .hold_dir = &SystemHoldDir,
          .read_link = &SystemReadLink,
          .now = &SystemNow};
}

void SetSystemCalls(const SystemCalls& calls) { Calls() = calls; }

const SystemCalls& CurrentSystemCalls() { return Calls(); }

void CheckPath(const std::string& path) {
  vand_detail::Chased found;
  vand_detail::Refusal refusal;
  if (vand_detail::Chase(AT_FDCWD, path, vand_detail::kSafe, found, &refusal) != 0 && errno == ENOLINK) {
    throw vand_error::WithReason("open", path, refusal.Text());
  }
}

std::string ReadE(const std::string& path) {
  const Fd fd = OpenForReading(path);
  return ReadRegular(fd.Get(), path);
}

HeldEntry::HeldEntry(const std::string& dir) : dir_(dir) {
  vand_detail::Refusal refusal;
  dir_fd_ = Calls().hold_dir(dir.c_str(), &refusal);
  if (dir_fd_ < 0 && !IsAbsentErrno(errno) && errno != ENAMETOOLONG && errno != ELOOP) {
    vand_detail::ThrowChase("open directory", dir, errno, refusal);
  }
}

namespace {

// The directory part of `path` (all before its last "/"; "." when there is
// none) opened by name, when its last component is a plain name; -1
// otherwise, or when it cannot be opened. It is only compared with the
// directory held, never used to reach anything.
int OpenDirPart(const std::string& path, std::string& name) {
  const std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  const std::string part = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::open(part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Resolves `below` beneath the held directory `dir` with kSafe. Returns
// false when it names nothing there (missing, or leading outside); throws a
// refused step and every other failure, naming `path`.
bool FindBelow(int dir, const std::string& dir_name, const std::string& below, const std::string& path,
               vand_detail::Chased& found) {
  vand_detail::Refusal refusal;
  if (vand_detail::Chase(dir, below, vand_detail::kBeneath | vand_detail::kSafe, found, &refusal, dir_name) == 0) {
    return found.entry.Valid();
  }
  const int err = errno;
  if (IsAbsentErrno(err) || err == EXDEV || err == ELOOP || err == ENAMETOOLONG) return false;
  vand_detail::ThrowChase("look at", path, err, refusal);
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
  struct stat held {};
  if (::fstat(dir_fd_, &held) != 0) throw FromErrno("look at", dir, errno);
  if (!spelled_below) {
    struct stat part {};
    if (!dir_part.Valid() || ::fstat(dir_part.Get(), &part) != 0 || !vand_detail::SameEntry(part, held)) return;
    below = name;
  }
  // From here on, every look-up starts from the directory held.
  vand_detail::Chased found;
  if (!FindBelow(dir_fd_, dir, below, path, found)) return;
  if (vand_detail::SameEntry(found.st, held)) return;  // the directory itself ("sub/..")
  entry_ = below;
  is_file_ = S_ISREG(found.st.st_mode);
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

bool HeldEntry::Exists() const {
  if (!IsInside()) return false;
  vand_detail::Chased found;
  if (vand_detail::Chase(dir_fd_, entry_, vand_detail::kBeneath | vand_detail::kSafe, found) == 0) {
    return found.entry.Valid();
  }
  const int err = errno;
  // A link there counts, wherever it leads.
  if (err == EXDEV || err == ELOOP || err == ENOLINK) return true;
  if (IsAbsentErrno(err) || err == ENAMETOOLONG) return false;
  throw FromErrno("look at", path_, err);
}

HeldFile HeldEntry::Take() const {
  using State = HeldFile::State;
  if (!IsInside()) throw vand_error::WithReason("read", path_, "it is not inside '" + dir_ + "'");
  const std::string& path = path_;
  // One look-up: the entry's directory, its name and the entry, which every
  // later step uses (the open, the lock's re-check, the removal).
  vand_detail::Chased found;
  vand_detail::Refusal refusal;
  if (vand_detail::Chase(dir_fd_, entry_, vand_detail::kBeneath | vand_detail::kSafe, found, &refusal, dir_) != 0) {
    const int err = errno;
    if (IsAbsentErrno(err)) return HeldFile(State::kGone, path);
    if (err == EXDEV) throw vand_error::WithReason("read", path, "it leads outside '" + dir_ + "'");
    vand_detail::ThrowChase("open", path, err, refusal);
  }
  // Another run took the file between the caller's checks and this look.
  if (!found.entry.Valid()) return HeldFile(State::kGone, path);
  // Known before any open that could act on a device or wait on a FIFO.
  if (!S_ISREG(found.st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  Fd fd(vand_detail::Reopen(found, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) {
    if (IsAbsentErrno(errno) || errno == ESTALE) return HeldFile(State::kGone, path);
    throw FromErrno("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  vand_detail::RunLocks locks;
  if (locks.Open(dir_fd_, &refusal, dir_) != 0) vand_detail::ThrowChase("lock", path, errno, refusal);
  const vand_detail::LockResult lock = locks.Lock(st);
  if (lock == vand_detail::LockResult::kBusy) return HeldFile(State::kBusy, path);
  if (lock == vand_detail::LockResult::kFailed) throw FromErrno("lock", path, errno);
  if (lock == vand_detail::LockResult::kNoLocks) {
    // A file system without locks: the file is claimed instead, under the
    // one name that every run gives it, in the directory held.
    std::string claimed;
    const int rc = vand_detail::Claim(found.parent.Get(), found.name, dir_fd_, st, claimed, found.named_parent.Get(),
                                      found.named, found.named_st);
    if (rc < 0) throw FromErrno("claim", path, errno);
    if (rc != 1) return HeldFile(rc == 2 ? State::kBusy : State::kGone, path);
    Fd parent(::fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0));
    if (!parent.Valid()) throw FromErrno("claim", path, errno);
    return HeldFile(State::kHeld, parent.Release(), fd.Release(), -1, claimed, st, path);
  }
  // Held now. The run that had the lock before may have sent and removed it,
  // or the entry may name another file by now: then it is not this run's.
  struct stat now {};
  struct stat named {};
  if (::fstat(fd.Get(), &st) != 0) throw FromErrno("look at", path, errno);
  if (st.st_nlink == 0 || vand_detail::LookAtEntry(found.parent.Get(), found.name, now) != 0 ||
      !vand_detail::SameEntry(st, now) || vand_detail::LookAtEntry(found.named_parent.Get(), found.named, named) != 0 ||
      !vand_detail::SameEntry(named, found.named_st)) {
    return HeldFile(State::kGone, path);
  }
  // What is removed is the entry the path names: a link there, never its
  // target.
  return HeldFile(State::kHeld, found.named_parent.Release(), fd.Release(), locks.Release(), found.named,
                  found.named_st, path);
}

std::vector<std::string> HeldEntry::AbandonedClaims() const {
  std::vector<std::string> names;
  if (dir_fd_ < 0) return names;
  const vand_detail::DirStream listing = vand_detail::ListDir(dir_fd_);
  if (!listing) throw FromErrno("open directory", dir_, errno);
  const long now = Calls().now();
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!name.starts_with(vand_detail::kClaimPrefix)) continue;
    struct stat st {};
    if (vand_detail::LookAtEntry(::dirfd(listing.get()), entry->d_name, st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<long>(st.st_ctim.tv_sec) >= vand_detail::kClaimLeaseSeconds) names.emplace_back(name);
  }
  if (errno != 0) throw FromErrno("read directory", dir_, errno);
  return names;
}

HeldFile HeldEntry::TakeAbandoned(const std::string& name) const {
  using State = HeldFile::State;
  const std::string path = (dir_.empty() || dir_.back() == '/' ? dir_ : dir_ + "/") + name;
  if (dir_fd_ < 0) throw vand_error::WithReason("take", path, "the directory is not held");
  std::string taken;
  const int rc = vand_detail::TakeOver(dir_fd_, name, taken);
  if (rc < 0) throw FromErrno("take", path, errno);
  if (rc == 0) return HeldFile(State::kBusy, path);
  vand_detail::Chased found;
  if (!FindBelow(dir_fd_, dir_, taken, path, found)) return HeldFile(State::kGone, path);
  if (!S_ISREG(found.st.st_mode)) throw vand_error::WithReason("read", path, "not a regular file");
  Fd fd(vand_detail::Reopen(found, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) throw FromErrno("open", path, errno);
  return HeldFile(State::kHeld, found.parent.Release(), fd.Release(), -1, taken, found.st, path);
}

HeldFile::HeldFile(State state, std::string path) : state_(state), path_(std::move(path)) {}

HeldFile::HeldFile(State state, int parent_fd, int fd, int lock_fd, std::string name, const struct stat& entry,
                   std::string path)
    : state_(state),
      parent_fd_(parent_fd),
      fd_(fd),
      lock_fd_(lock_fd),
      name_(std::move(name)),
      entry_dev_(static_cast<std::uint64_t>(entry.st_dev)),
      entry_ino_(static_cast<std::uint64_t>(entry.st_ino)),
      path_(std::move(path)) {}

void HeldFile::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
  // Closing the lock file gives the file's lock back.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  fd_ = parent_fd_ = lock_fd_ = -1;
}

HeldFile::~HeldFile() { Close(); }

HeldFile::HeldFile(HeldFile&& other) noexcept
    : state_(std::exchange(other.state_, State::kGone)),
      parent_fd_(std::exchange(other.parent_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      name_(std::move(other.name_)),
      entry_dev_(other.entry_dev_),
      entry_ino_(other.entry_ino_),
      path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::exchange(other.state_, State::kGone);
    parent_fd_ = std::exchange(other.parent_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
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
  // The one removal of a run: moved aside and checked there first.
  if (vand_detail::RemoveIfSame(parent_fd_, name_, expected, false, true) < 0) throw FromErrno("remove", path_, errno);
}

void Write(const std::string& path, std::string_view text, const WriteOptions& options) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") throw vand_error::WithReason("write", path, "not a file name");

  // The directory is found once, by the walk of beneath.h with kSafe, and
  // every later step names its entries through that very directory
  // (/proc/self/fd/N/NAME): nothing is created or replaced through a path
  // that another user could turn elsewhere meanwhile.
  vand_detail::Chased found;
  vand_detail::Refusal refusal;
  if (vand_detail::Chase(AT_FDCWD, dir, vand_detail::kSafe, found, &refusal) != 0) {
    vand_detail::ThrowChase("create a temporary file in", dir, errno, refusal);
  }
  if (!found.entry.Valid()) throw FromErrno("create a temporary file in", dir, ENOENT);
  if (!S_ISDIR(found.st.st_mode)) throw FromErrno("create a temporary file in", dir, ENOTDIR);
  const std::string at = "/proc/self/fd/" + std::to_string(found.entry.Get()) + "/";
  const std::string target = at + base;

  const SystemCalls& sys = Calls();
  // A short fixed pattern, so that a long file name still leaves room for it.
  std::string temp = at + ".vand-write.XXXXXX";
  Fd fd(sys.create_temp(temp.data()));
  if (!fd.Valid()) throw FromErrno("create a temporary file in", dir, errno);
  TempFileGuard guard(temp);
  // The temporary file as the caller spells its directory, for messages.
  const std::string temp_name = (dir.back() == '/' ? dir : dir + "/") + temp.substr(at.size());
  // Made by root in another user's directory: that user's, like the rest of
  // the path.
  if (::geteuid() == 0 && !vand_detail::IsRootOwner(found.st.st_uid) &&
      ::fchown(fd.Get(), found.st.st_uid, found.st.st_gid) != 0) {
    throw FromErrno("create a temporary file in", dir, errno);
  }
  FillAndClose(fd, text, options.mode, temp_name);

  if (options.replace) {
    if (sys.rename(temp.c_str(), target.c_str()) != 0) throw FromErrno("replace", path, errno);
    guard.Release();
  } else {
    PublishWithoutReplacing(guard, temp, target, path, text, options.mode);
  }

  Fd dir_fd(sys.open_dir(at.c_str()));
  if (!dir_fd.Valid()) throw FromErrno("open", dir, errno);
  if (sys.sync(dir_fd.Get()) != 0) throw FromErrno("sync", dir, errno);
}

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  throw FromErrno("remove", path, errno);
}

}  // namespace vand_file
