#include "vand/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "fd.h"
#include "vand/error.h"
#include "vand/str.h"

namespace vand_file {
namespace {

using vand_detail::Fd;
using vand_error::FromErrno;

// errno values that mean "no entry under this path" rather than a failure.
bool IsAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// errno values of a path that can name no entry at all: besides a missing
// component, a name longer than the system allows or a loop of symbolic
// links on the way.
bool NamesNoEntry(int err) { return IsAbsent(err) || err == ENAMETOOLONG || err == ELOOP; }

// The canonical absolute form of `path`; empty when it names no entry.
std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    const int err = errno;
    if (NamesNoEntry(err)) return {};
    throw FromErrno("resolve", path, err);
  }
  return resolved.get();
}

int SystemRename(const char* from, const char* to) { return ::rename(from, to); }
int SystemRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int SystemLink(const char* from, const char* to) { return ::link(from, to); }
int SystemCreateExclusive(const char* path, unsigned mode) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
}
int SystemSync(int fd) { return ::fsync(fd); }
long SystemRead(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

SystemCalls& Calls() {
  static SystemCalls calls = DefaultSystemCalls();
  return calls;
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FromErrno("write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Removes a file of this call's own making (a temporary file, or a target
// created exclusively) unless it was published.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }
  // Removes the file now; throws when it cannot.
  void RemoveNow() {
    const std::string path = std::exchange(path_, std::string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FromErrno("remove", path, errno);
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
  WriteAll(fd.Get(), text, path);
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) throw FromErrno("set the mode of", path, errno);
  if (sys.sync(fd.Get()) != 0) throw FromErrno("sync", path, errno);
  if (fd.Close() != 0) throw FromErrno("close", path, errno);
  target_guard.Release();
}

}  // namespace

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
    if (IsAbsent(errno)) return;
    throw FromErrno("look at", path, errno);
  }
  *this = FromStat(st);
}

SystemCalls DefaultSystemCalls() {
  return {&SystemRename, &SystemRenameNoReplace, &SystemLink, &SystemCreateExclusive, &SystemSync, &SystemRead};
}

void SetSystemCalls(const SystemCalls& calls) { Calls() = calls; }

bool Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (NamesNoEntry(errno)) return false;
  throw FromErrno("look at", path, errno);
}

bool IsChild(const std::string& dir, const std::string& path) {
  const std::string parent = Canonical(dir);
  if (parent.empty()) return false;
  const std::string child = Canonical(path);
  if (child.empty()) return false;
  // Compare whole components: "/a/b" is inside "/a", "/ab" is not, and a
  // directory is not inside itself.
  const std::string prefix = parent == "/" ? parent : parent + "/";
  return child.size() > prefix.size() && child.compare(0, prefix.size(), prefix) == 0;
}

std::string ReadE(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the descriptor is then
  // checked, so nothing but a regular file is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) throw FromErrno("open", path, errno);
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

void Write(const std::string& path, std::string_view text, const WriteOptions& options) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw vand_error::WithReason("write", path, "not a file name");

  // A short fixed pattern, so that a long file name still leaves room for it.
  std::string temp = dir + "/.vand-write.XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) throw FromErrno("create a temporary file in", dir, errno);
  TempFileGuard guard(temp);

  const SystemCalls& sys = Calls();
  WriteAll(fd.Get(), text, temp);
  if (::fchmod(fd.Get(), static_cast<mode_t>(options.mode)) != 0) throw FromErrno("set the mode of", temp, errno);
  if (sys.sync(fd.Get()) != 0) throw FromErrno("sync", temp, errno);
  if (fd.Close() != 0) throw FromErrno("close", temp, errno);

  if (options.replace) {
    if (sys.rename(temp.c_str(), path.c_str()) != 0) throw FromErrno("replace", path, errno);
    guard.Release();
  } else {
    PublishWithoutReplacing(guard, temp, path, text, options.mode);
  }

  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.Valid()) throw FromErrno("open", dir, errno);
  if (sys.sync(dir_fd.Get()) != 0) throw FromErrno("sync", dir, errno);
}

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  throw FromErrno("remove", path, errno);
}

Dir::Dir(const std::string& path, int mode) : path_(path) {
  if (mode != kListEntries) throw vand_error::WithReason("list", path, "unsupported listing mode");
  dir_ = ::opendir(path.c_str());
  if (dir_ == nullptr) throw FromErrno("open directory", path, errno);
}

Dir::~Dir() { Close(); }

Dir::Dir(Dir&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)), name_(std::move(other.name_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    Close();
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
  }
  return *this;
}

void Dir::Close() noexcept {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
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
    name_.assign(name);
    return true;
  }
}

Info Dir::Info(int what) const {
  DIR* dir = static_cast<DIR*>(Open("look at an entry of"));
  if (what != kEntryItself) throw vand_error::WithReason("look at", FullName(), "unsupported information kind");
  struct stat st {};
  if (::fstatat(::dirfd(dir), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (IsAbsent(errno)) return vand_file::Info();
    throw FromErrno("look at", FullName(), errno);
  }
  return vand_file::Info::FromStat(st);
}

void Dir::RemoveEntry() const {
  DIR* dir = static_cast<DIR*>(Open("remove an entry of"));
  if (::unlinkat(::dirfd(dir), name_.c_str(), 0) == 0 || errno == ENOENT) return;
  throw FromErrno("remove", FullName(), errno);
}

std::string Dir::FullName() const {
  if (!path_.empty() && path_.back() == '/') return path_ + name_;
  return path_ + "/" + name_;
}

bool Dir::HasExt(std::string_view ext) const { return std::string_view(name_).ends_with(ext); }

bool Dir::HasPrefix(std::string_view prefix) const { return std::string_view(name_).starts_with(prefix); }

}  // namespace vand_file
