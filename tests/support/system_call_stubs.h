// Swapping the core library's system calls (its private seam,
// core/src/system_calls.h) in the tests: for one scope, with a rival writer
// whose entry appears just before Write publishes its own file, and with
// writes that are interrupted and short.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "system_calls.h"
#include "temp_dir.h"

namespace qorstat_test {

// Makes the core library use `calls` for one scope; the system's own come
// back at its end, however it is left.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const vand_file::SystemCalls& calls) { vand_file::SetSystemCalls(calls); }
  ~ScopedSystemCalls() { vand_file::SetSystemCalls(vand_file::DefaultSystemCalls()); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
};

// Another writer that creates `path` with `content` and `mode` after this one
// found it missing: while a ScopedRival lives, LetTheRivalWrite writes that
// entry, once, unless an entry of that name exists already.
struct Rival {
  std::string path;
  std::string content;
  unsigned mode;
};

inline Rival*& CurrentRival() {
  static Rival* rival = nullptr;
  return rival;
}

class ScopedRival {
 public:
  explicit ScopedRival(Rival rival) : rival_(std::move(rival)) { CurrentRival() = &rival_; }
  ~ScopedRival() { CurrentRival() = nullptr; }
  ScopedRival(const ScopedRival&) = delete;
  ScopedRival& operator=(const ScopedRival&) = delete;

 private:
  Rival rival_;
};

inline void LetTheRivalWrite() {
  Rival* rival = CurrentRival();
  if (rival == nullptr || rival->path.empty()) return;
  if (!PathExists(rival->path)) WriteFile(rival->path, rival->content, rival->mode);
  rival->path.clear();
}

// Write's publication calls when it does not replace, each after the rival's
// write, then the system's own.
inline int RenameNoReplaceAfterRival(const char* from, const char* to) {
  LetTheRivalWrite();
  return vand_file::DefaultSystemCalls().rename_noreplace(from, to);
}
inline int LinkAfterRival(const char* from, const char* to) {
  LetTheRivalWrite();
  return vand_file::DefaultSystemCalls().link(from, to);
}
inline int CreateExclusiveAfterRival(const char* path, unsigned mode) {
  LetTheRivalWrite();
  return vand_file::DefaultSystemCalls().create_exclusive(path, mode);
}

// The system's calls, with those three after the rival's write.
inline vand_file::SystemCalls CallsAfterRival() {
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.rename_noreplace = &RenameNoReplaceAfterRival;
  calls.link = &LinkAfterRival;
  calls.create_exclusive = &CreateExclusiveAfterRival;
  return calls;
}

// write(2) as a busy system may give it: the first call of a scope is
// interrupted by a signal before it writes anything (EINTR), and each one
// after it takes at most kHesitantBytes bytes. It notes how many calls came
// and whether every descriptor written to was close-on-exec at the time.
struct HesitantWrites {
  static constexpr std::size_t kHesitantBytes = 3;
  int calls = 0;
  int interrupted = 0;
  bool all_close_on_exec = true;
};

inline HesitantWrites& TheHesitantWrites() {
  static HesitantWrites writes;
  return writes;
}

inline long HesitantWrite(int fd, const void* data, std::size_t size) {
  HesitantWrites& writes = TheHesitantWrites();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) == 0) writes.all_close_on_exec = false;
  if (writes.calls++ == 0) {
    ++writes.interrupted;
    errno = EINTR;
    return -1;
  }
  return vand_file::DefaultSystemCalls().write(fd, data, std::min(size, HesitantWrites::kHesitantBytes));
}

// The system's calls with HesitantWrite, counting afresh.
inline vand_file::SystemCalls HesitantWriteCalls() {
  TheHesitantWrites() = HesitantWrites{};
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.write = &HesitantWrite;
  return calls;
}

}  // namespace qorstat_test
