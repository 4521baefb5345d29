// Temporary directories and small file helpers for the tests.
//
// TempDir makes a fresh directory (mkdtemp, under $TMPDIR or /tmp, mode 0700)
// and removes the whole tree when destroyed, first giving its directories back
// the write and search permission a test may have taken away; it never throws.
// The free helpers throw std::runtime_error naming the path and the error.
// UniqueFd owns one file descriptor; ScopedCwd changes the working directory
// for one scope.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qorstat_test {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] inline void ThrowErrno(std::string_view what, const std::string& path, int error = errno) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(error));
}

inline void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ThrowErrno("cannot create directory", path, ec.value());
}

// Writes bytes to path (replacing it) and sets its mode exactly, umask aside.
inline void WriteFile(const std::string& path, std::string_view bytes, unsigned mode = 0644) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent.string());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) ThrowErrno("cannot open", path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot write", path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.Get(), mode) != 0) ThrowErrno("cannot chmod", path);
}

inline std::string ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) ThrowErrno("cannot open", path);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot read", path);
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets the modification time (of a symlink itself, not its target); the
// access time is left alone.
inline void SetMtime(const std::string& path, long seconds_since_epoch) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds_since_epoch, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("cannot set the modification time of", path);
  }
}

inline void MakeSymlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) ThrowErrno("cannot make the symbolic link", link);
}

// Lets other users reach the entries of `dir` (a TempDir is made 0700).
inline void OpenToOthers(const std::string& dir) {
  if (::chmod(dir.c_str(), 0755) != 0) ThrowErrno("cannot open to others", dir);
}

// One entry of each kind in `dir`: the file "file" (5 bytes), the directory
// "sub", the symbolic links "file-link" and "dir-link" to them, and
// "dangling" to "nowhere".
inline void MakeEntriesOfEachKind(const std::string& dir) {
  WriteFile(dir + "/file", "12345");
  MakeDirs(dir + "/sub");
  MakeSymlink("file", dir + "/file-link");
  MakeSymlink("sub", dir + "/dir-link");
  MakeSymlink("nowhere", dir + "/dangling");
}

// The names in `dir`, sorted, read with readdir directly.
inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) ThrowErrno("cannot list", dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Makes `dir` the working directory of the test process until the end of the
// scope, however the scope is left, so that a failure cannot leave the tests
// after it in the wrong directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    EXPECT_FALSE(ec) << "cannot return to " << old_ << ": " << ec.message();
  }

 private:
  std::filesystem::path old_;
};

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qorstat-test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) ThrowErrno("cannot create a directory like", pattern);
    path_ = buffer.data();
    // mkdtemp's 0700 goes through the umask, which a test may have narrowed
    // (0277 leaves 0500, which only root can write in): the mode is set.
    if (::chmod(path_.c_str(), 0700) != 0) {
      const int error = errno;
      ::rmdir(path_.c_str());
      ThrowErrno("cannot set the mode of", path_, error);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    MakeTraversable(path_);
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  // Pre-order, so a directory is opened only after it was made readable.
  // Symbolic links are never followed.
  static void MakeTraversable(const std::filesystem::path& dir) noexcept {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      if (fs::is_directory(it->symlink_status(status_ec))) MakeTraversable(it->path());
    }
  }

  std::string path_;
};

}  // namespace qorstat_test
