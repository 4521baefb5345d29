// Looking up entries beneath a held directory (beneath.h): the beneath-open
// with its walk, the lexical spelling of a path below a directory, the
// identity-checked removal, the lock and the claim.
#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"
#include "system_calls.h"

namespace vand_detail {
namespace {

// The most symbolic links that one walk below a directory follows, as the
// kernel allows on one path look-up.
constexpr int kMaxLinks = 40;

// The components of `path`, without empty ones and "."; a path that ends in
// "/" or "/." (or is ".") ends in "." here, which the walk takes for "the
// component before must be a directory".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool dir_only = false;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    dir_only = part.empty() || part == ".";
    if (!dir_only) parts.push_back(std::move(part));
    start = end + 1;
  }
  if (dir_only && !path.empty()) parts.emplace_back(".");
  return parts;
}

// openat2 with RESOLVE_BENEATH, done by hand where the system lacks it: the
// relative path `path` is walked from `dir` one component at a time, each
// directory opened with O_NOFOLLOW and held while the walk is below it, each
// symbolic link read and its target walked in its place. ".." goes back to
// the directory held one step up and never above `dir`; an absolute link or
// a ".." above `dir` fails with EXDEV, as openat2 does. A component followed
// by "/" (by "/." alike) must be a directory. The last component is opened
// with `flags` and O_NOFOLLOW, so that a link put there after it was read as
// no link is walked again, never followed by the open. Returns a descriptor,
// or -1 with errno set.
int WalkBeneath(int dir, const std::string& path, int flags) {
  if (!path.empty() && path.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  const vand_file::SystemCalls& sys = vand_file::CurrentSystemCalls();
  std::vector<std::string> todo = Components(path);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  std::vector<Fd> below;                   // the directories walked into
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;  // the directory reached is where the walk stays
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
    const long n = sys.read_link(at, name.c_str(), target.data(), target.size());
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
  // The path ends at a directory ("sub/..", "sub/" or a link to one).
  return ::openat(below.empty() ? dir : below.back().Get(), ".", flags | O_CLOEXEC);
}

// A path taken apart: absolute or not, its components without empty ones
// and ".", and whether it ends in "/" or "/.".
struct Spelling {
  bool absolute = false;
  std::vector<std::string> parts;
  bool dir_only = false;
};

Spelling Spell(const std::string& path) {
  Spelling s;
  s.absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts = Components(path);
  if (!parts.empty() && parts.back() == ".") {
    parts.pop_back();
    s.dir_only = true;
  }
  s.parts = std::move(parts);
  return s;
}

// The working directory's components, for a relative spelling beside an
// absolute one; false when it cannot be had.
bool PutBelowWorkingDir(Spelling& s) {
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
  cwd.resize(cwd.find('\0'));
  Spelling base = Spell(cwd);
  base.parts.insert(base.parts.end(), s.parts.begin(), s.parts.end());
  s.parts = std::move(base.parts);
  s.absolute = true;
  return true;
}

}  // namespace

int OpenBeneath(int dir, const std::string& path, int flags) {
  for (int tries = 0;; ++tries) {
    const int fd = vand_file::CurrentSystemCalls().open_beneath(dir, path.c_str(), flags | O_CLOEXEC);
    // EAGAIN: a rename elsewhere during the look-up, which openat2 reports
    // to be safe; it is tried again.
    if (fd >= 0 || errno != EAGAIN || tries == 8) {
      if (fd < 0 && errno == ENOSYS) return WalkBeneath(dir, path, flags);
      return fd;
    }
  }
}

bool PathBelow(const std::string& dir, const std::string& path, std::string& below) {
  Spelling d = Spell(dir);
  Spelling p = Spell(path);
  if (d.absolute != p.absolute && !PutBelowWorkingDir(d.absolute ? p : d)) return false;
  if (std::find(d.parts.begin(), d.parts.end(), "..") != d.parts.end()) return false;
  if (p.parts.size() <= d.parts.size() || !std::equal(d.parts.begin(), d.parts.end(), p.parts.begin())) return false;
  below.clear();
  for (std::size_t i = d.parts.size(); i < p.parts.size(); ++i) {
    if (!below.empty()) below += '/';
    below += p.parts[i];
  }
  if (p.dir_only) below += '/';
  return true;
}

bool SplitEntry(const std::string& below, std::string& parent, std::string& name) {
  if (below.empty() || below.back() == '/') return false;
  const std::size_t slash = below.rfind('/');
  name = slash == std::string::npos ? below : below.substr(slash + 1);
  parent = slash == std::string::npos ? std::string() : below.substr(0, slash);
  return name != "..";
}

int LookAtEntry(int parent, const std::string& name, struct stat& st) {
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int RemoveIfSame(int parent, const std::string& name, const struct stat& expected) {
  struct stat now {};
  if (LookAtEntry(parent, name, now) != 0) return errno == ENOENT ? 1 : -1;
  if (!SameEntry(now, expected)) return 0;
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return 1;
  return -1;
}

LockResult Lock(int fd) {
  if (vand_file::CurrentSystemCalls().lock(fd) == 0) return LockResult::kLocked;
  if (errno == EWOULDBLOCK) return LockResult::kBusy;
  if (errno == ENOLCK) return LockResult::kNoLocks;
  return LockResult::kFailed;
}

int Claim(int parent, const std::string& name, std::string& claimed) {
  unsigned long long bits[2] = {};
  if (::getrandom(bits, sizeof bits, 0) != static_cast<long>(sizeof bits)) {
    // No random bytes: the process and the clock make the name unique enough
    // on this host.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits[0] = static_cast<unsigned long long>(::getpid());
    bits[1] =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(now.tv_nsec);
  }
  char text[48];
  std::snprintf(text, sizeof text, ".%016llx.stat", bits[0] ^ (bits[1] << 1));
  // A plain rename: of every run that renames the one entry, one succeeds
  // and the others find it gone (ENOENT); the names differ, so none replaces
  // another's claim.
  if (::renameat(parent, name.c_str(), parent, text) != 0) return errno == ENOENT ? 0 : -1;
  claimed = text;
  return 1;
}

int Unclaim(int parent, const std::string& claimed, const std::string& name) {
  return ::renameat2(parent, claimed.c_str(), parent, name.c_str(), RENAME_NOREPLACE);
}

}  // namespace vand_detail
