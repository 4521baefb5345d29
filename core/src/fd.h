// Owner of one file descriptor and of one directory stream, and the loop
// that writes a whole text to a descriptor; private to the core library.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace vand_detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes quietly; used where a close error changes nothing for the caller.
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up to the caller, who closes it (and sees what
  // close(2) returns); owns nothing after.
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Owner of one directory stream (closedir at the end).
struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// A stream of the entries of the directory open on `dir`, read through a
// descriptor of its own (`dir` is left as it is); null, errno set, when it
// cannot be had.
inline DirStream ListDir(int dir) {
  Fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.Valid()) return nullptr;
  DirStream stream(::fdopendir(listed.Get()));
  if (!stream) {
    const int err = errno;
    listed.Reset();
    errno = err;
    return nullptr;
  }
  listed.Release();  // the stream's now
  return stream;
}

// write(2), as a function that WriteAll can take (the default of the
// library's system calls, system_calls.h).
inline long SystemWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

// Writes all of `text` to `fd` through `write` (the library's write, from
// its system calls): a short write is followed by another for the rest, and
// a write interrupted by a signal (EINTR) is made again. Returns 0, or the
// errno of the write that failed; `written`, when given, gets the number of
// bytes written before it failed (all of them on success).
inline int WriteAll(int fd, std::string_view text, long (*write)(int, const void*, std::size_t),
                    std::size_t* written = nullptr) {
  const std::size_t size = text.size();
  while (!text.empty()) {
    const long n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (written != nullptr) *written = size - text.size();
      return err;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (written != nullptr) *written = size;
  return 0;
}

}  // namespace vand_detail
