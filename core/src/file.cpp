#include "vand/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "fd.h"
#include "vand/error.h"
#include "vand/str.h"

namespace vand_file {
namespace {

using vand_detail::Fd;
using vand_error::FromErrno;

// errno values that mean "no entry under this path" rather than a failure.
bool IsAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// The canonical absolute form of `path`; empty when it does not resolve
// because a component is missing, not a directory or a link loop.
std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    const int err = errno;
    if (IsAbsent(err) || err == ELOOP) return {};
    throw FromErrno("resolve", path, err);
  }
  return resolved.get();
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

// Removes a temporary file unless it was published.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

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

bool Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (IsAbsent(errno)) return false;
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
    const ssize_t n = ::read(fd.Get(), content.data() + used, content.size() - used);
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

  WriteAll(fd.Get(), text, temp);
  if (::fchmod(fd.Get(), static_cast<mode_t>(options.mode)) != 0) throw FromErrno("set the mode of", temp, errno);
  if (::fsync(fd.Get()) != 0) throw FromErrno("sync", temp, errno);
  if (fd.Close() != 0) throw FromErrno("close", temp, errno);

  if (options.replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) throw FromErrno("replace", path, errno);
    guard.Release();
  } else {
    // link(2) publishes the file only when no entry of that name exists, so
    // an entry that appeared meanwhile is never overwritten.
    if (::link(temp.c_str(), path.c_str()) != 0) throw FromErrno("create", path, errno);
  }

  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.Valid()) throw FromErrno("open", dir, errno);
  if (::fsync(dir_fd.Get()) != 0) throw FromErrno("sync", dir, errno);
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

bool Dir::Read() {
  if (dir_ == nullptr) throw vand_error::WithReason("read directory", path_, "not open");
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(static_cast<DIR*>(dir_));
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
  if (what != kEntryItself) throw vand_error::WithReason("look at", FullName(), "unsupported information kind");
  struct stat st {};
  if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (IsAbsent(errno)) return vand_file::Info();
    throw FromErrno("look at", FullName(), errno);
  }
  return vand_file::Info::FromStat(st);
}

void Dir::RemoveEntry() const {
  if (::unlinkat(::dirfd(static_cast<DIR*>(dir_)), name_.c_str(), 0) == 0 || errno == ENOENT) return;
  throw FromErrno("remove", FullName(), errno);
}

std::string Dir::FullName() const {
  if (!path_.empty() && path_.back() == '/') return path_ + name_;
  return path_ + "/" + name_;
}

bool Dir::HasExt(std::string_view ext) const { return std::string_view(name_).ends_with(ext); }

bool Dir::HasPrefix(std::string_view prefix) const { return std::string_view(name_).starts_with(prefix); }

}  // namespace vand_file
