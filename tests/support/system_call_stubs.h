// Swapping the core library's system calls (its private seam,
// core/src/system_calls.h) in the tests: for one scope, and with a rival
// writer whose entry appears just before Write publishes its own file.
#pragma once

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

}  // namespace qorstat_test
