// Path queries (Info, Exists, IsChild) and directory listings (Dir).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "beneath.h"
#include "paths.h"
#include "vand/error.h"
#include "vand/file.h"

namespace vand_file {
namespace {

using vand_error::FromErrno;

// errno values that mean "no entry under this path" rather than a failure.
bool IsAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// errno values of a path that can name no entry at all: besides a missing
// component, a name longer than the system allows or a loop of symbolic
// links on the way.
bool NamesNoEntry(int err) { return IsAbsent(err) || err == ENAMETOOLONG || err == ELOOP; }

}  // namespace

// Clears `missed_`, so an Info that was never filled from a stat keeps its default. `kLink` can
// come up only when the caller's look-up did not follow links.
Info Info::FromStat(const struct ::stat& st) {
  Info info;
  info.missed_ = false;
  info.kind_ = S_ISREG(st.st_mode)   ? Kind::kFile
               : S_ISDIR(st.st_mode) ? Kind::kDir
               : S_ISLNK(st.st_mode) ? Kind::kLink
                                     : Kind::kOther;
  info.mtime_ = static_cast<long>(st.st_mtim.tv_sec);
  info.size_ = static_cast<std::uint64_t>(st.st_size);
  return info;
}

Info::Info(const std::string& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // A missing entry is no error: the object stays at its defaults. A name too long or a loop of
    // links does throw here, unlike in Exists.
    if (IsAbsent(errno)) return;
    throw FromErrno("look at", path, errno);
  }
  *this = FromStat(st);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (NamesNoEntry(errno)) return false;
  throw FromErrno("look at", path, errno);
}

// Both paths are resolved first, so links and ".." are judged by where they really lead. A path
// that does not resolve gives false, and a directory is not its own child.
bool IsChild(const std::string& dir, const std::string& path) {
  const std::string parent = vand_detail::CanonicalPath(dir);
  if (parent.empty()) return false;
  const std::string child = vand_detail::CanonicalPath(path);
  return !child.empty() && vand_detail::LiesInside(parent, child);
}

Dir::Dir(const std::string& path, int mode) : path_(path) {
  // Checked before opendir: the destructor does not run when a constructor throws, so an open
  // stream would leak.
  if (mode != kListEntries) throw vand_error::WithReason("list", path, "unsupported listing mode");
  dir_ = ::opendir(path.c_str());
  if (dir_ == nullptr) throw FromErrno("open directory", path, errno);
}

Dir::Dir(const HeldEntry& held, int mode) : path_(held.dir_) {
  if (mode != kListEntries) throw vand_error::WithReason("list", path_, "unsupported listing mode");
  if (held.dir_fd_ < 0) throw vand_error::WithReason("open directory", path_, "not held");
  // "." beneath the descriptor: the directory held, whatever its path names.
  const int fd = ::openat(held.dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FromErrno("open directory", path_, errno);
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) {
    const int err = errno;
    ::close(fd);
    throw FromErrno("open directory", path_, err);
  }
}

Dir::~Dir() { Close(); }

Dir::Dir(Dir&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      looked_(other.looked_),
      taken_(std::exchange(other.taken_, false)),
      locked_(std::exchange(other.locked_, false)),
      dev_(other.dev_),
      ino_(other.ino_),
      ctime_sec_(other.ctime_sec_),
      ctime_nsec_(other.ctime_nsec_),
      mtime_sec_(other.mtime_sec_),
      mtime_nsec_(other.mtime_nsec_),
      size_(other.size_),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    Close();
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    looked_ = other.looked_;
    taken_ = std::exchange(other.taken_, false);
    locked_ = std::exchange(other.locked_, false);
    dev_ = other.dev_;
    ino_ = other.ino_;
    ctime_sec_ = other.ctime_sec_;
    ctime_nsec_ = other.ctime_nsec_;
    mtime_sec_ = other.mtime_sec_;
    mtime_nsec_ = other.mtime_nsec_;
    size_ = other.size_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

void Dir::Close() noexcept {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
  // Closing the lock file gives back every lock taken through it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  locked_ = taken_ = false;
}

void* Dir::Open(const char* operation) const {
  if (dir_ == nullptr) throw vand_error::WithReason(operation, path_, "not open (moved from)");
  return dir_;
}

bool Dir::Read() {
  DIR* dir = static_cast<DIR*>(Open("read directory"));
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw FromErrno("read directory", path_, errno);
      name_.clear();
      return false;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Untake();
    name_.assign(name);
    looked_ = false;
    return true;
  }
}

Info Dir::Info(int what) const {
  DIR* dir = static_cast<DIR*>(Open("look at an entry of"));
  if (what != kEntryItself) throw vand_error::WithReason("look at", FullName(), "unsupported information kind");
  struct stat st {};
  if (vand_detail::LookAtEntry(::dirfd(dir), name_, st) != 0) {
    if (IsAbsent(errno)) return vand_file::Info();
    throw FromErrno("look at", FullName(), errno);
  }
  Untake();
  looked_ = true;
  dev_ = static_cast<std::uint64_t>(st.st_dev);
  ino_ = static_cast<std::uint64_t>(st.st_ino);
  ctime_sec_ = static_cast<long>(st.st_ctim.tv_sec);
  ctime_nsec_ = static_cast<long>(st.st_ctim.tv_nsec);
  mtime_sec_ = static_cast<long>(st.st_mtim.tv_sec);
  mtime_nsec_ = static_cast<long>(st.st_mtim.tv_nsec);
  size_ = static_cast<std::int64_t>(st.st_size);
  return vand_file::Info::FromStat(st);
}

struct stat Dir::Seen() const {
  struct stat st {};
  st.st_dev = static_cast<dev_t>(dev_);
  st.st_ino = static_cast<ino_t>(ino_);
  st.st_ctim.tv_sec = ctime_sec_;
  st.st_ctim.tv_nsec = ctime_nsec_;
  st.st_mtim.tv_sec = mtime_sec_;
  st.st_mtim.tv_nsec = mtime_nsec_;
  st.st_size = static_cast<off_t>(size_);
  return st;
}

void Dir::Untake() const noexcept {
  if (locked_) {
    vand_detail::RunLocks locks;
    locks.Adopt(lock_fd_);
    locks.Unlock(Seen());
    lock_fd_ = locks.Release();
  }
  locked_ = taken_ = false;
}

bool Dir::TakeEntry() const {
  DIR* dir = static_cast<DIR*>(Open("take an entry of"));
  Untake();
  if (!looked_) return false;
  const struct stat seen = Seen();
  vand_detail::RunLocks locks;
  if (lock_fd_ < 0) {
    vand_detail::Refusal refusal;
    if (locks.Open(::dirfd(dir), &refusal, path_) != 0) vand_detail::ThrowChase("lock", FullName(), errno, refusal);
  } else {
    locks.Adopt(lock_fd_);
  }
  const vand_detail::LockResult lock = locks.Lock(seen);
  lock_fd_ = locks.Release();
  if (lock == vand_detail::LockResult::kBusy) return false;
  if (lock == vand_detail::LockResult::kFailed) throw FromErrno("lock", FullName(), errno);
  locked_ = lock == vand_detail::LockResult::kLocked;
  // Whether it is still the file Info saw is told right before its removal,
  // the one look that counts.
  taken_ = true;
  return true;
}

bool Dir::RemoveEntry() const {
  DIR* dir = static_cast<DIR*>(Open("remove an entry of"));
  if (!taken_) throw vand_error::WithReason("remove", FullName(), "the entry is not taken");
  const int rc = vand_detail::RemoveIfSame(::dirfd(dir), name_, Seen(), true);
  const int err = errno;
  Untake();
  if (rc < 0) throw FromErrno("remove", FullName(), err);
  return rc == 1;
}

std::string Dir::FullName() const {
  if (!path_.empty() && path_.back() == '/') return path_ + name_;
  return path_ + "/" + name_;
}

// A plain suffix test: "log" also matches "catalog", so the dot belongs in `ext`.
bool Dir::HasExt(std::string_view ext) const { return std::string_view(name_).ends_with(ext); }

bool Dir::HasPrefix(std::string_view prefix) const { return std::string_view(name_).starts_with(prefix); }

}  // namespace vand_file

namespace vand_detail {

std::string CanonicalPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    const int err = errno;
    if (vand_file::NamesNoEntry(err)) return {};
    throw vand_error::FromErrno("resolve", path, err);
  }
  return resolved.get();
}

// Compares text only, so both paths must be canonical. The added slash keeps siblings apart: for
// parent "/a/b" the prefix is "/a/b/", which "/a/bc/d" does not start with. Root already ends in
// its slash.
bool LiesInside(const std::string& parent, const std::string& child) {
  const std::string prefix = parent == "/" ? parent : parent + "/";
  return child.size() > prefix.size() && child.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace vand_detail
