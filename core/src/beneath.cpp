// Looking up paths from a held directory (beneath.h): the walk with its
// rules, the checked reopen and creation, the lexical spelling of a path
// below a directory, the identity-checked removal, the runs' locks and the
// claims where locks are missing.
#include "beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system_calls.h"
#include "vand/error.h"

namespace vand_detail {
namespace {

// The most symbolic links that one walk follows, as the kernel allows on one
// path look-up.
constexpr int kMaxLinks = 40;

// The lock file of the runs, in the held directory.
constexpr const char* kLockName = ".qorvandstat.lock";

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

std::string Join(const std::string& where, const std::string& name) {
  if (where.empty() || where == ".") return name;
  if (where.back() == '/') return where + name;
  return where + "/" + name;
}

// The directory one step up from `where`, as spelled.
std::string Up(const std::string& where) {
  if (where == "/" || where.empty() || where == ".") return where == "/" ? "/" : where + "/..";
  return Join(where, "..");
}

// A directory reached by the walk, with what it saw of it and its spelling.
struct Step {
  Fd fd;
  struct stat st {};
  std::string where;
};

int Refuse(Refusal* refusal, const Step& from, const std::string& to, const struct stat& to_st) {
  if (refusal != nullptr) {
    refusal->from = from.where;
    refusal->from_owner = from.st.st_uid;
    refusal->to = to;
    refusal->to_owner = to_st.st_uid;
  }
  errno = ENOLINK;
  return -1;
}

// Opens "/" for a walk that restarts there.
bool OpenRoot(Step& root) {
  root.fd = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd.Valid() || ::fstat(root.fd.Get(), &root.st) != 0) return false;
  root.where.assign(1, '/');
  return true;
}

}  // namespace

namespace {

// The id that stands for the owners a user namespace does not map, when this
// process runs in one that does not map every id; -1 otherwise (the
// initial namespace, whose map is "0 0 4294967295", or no /proc to tell).
long long UnmappedOwner() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long long inside = 0;
  unsigned long long outside = 0;
  unsigned long long count = 0;
  int lines = 0;
  bool whole = false;
  while (map >> inside >> outside >> count) {
    ++lines;
    whole = inside == 0 && outside == 0 && count == 4294967295ULL;
  }
  if (lines == 0 || (lines == 1 && whole)) return -1;
  long long overflow = 65534;
  std::ifstream file("/proc/sys/kernel/overflowuid");
  if (!(file >> overflow)) overflow = 65534;
  return overflow;
}

}  // namespace

bool IsRootOwner(uid_t owner) {
  if (owner == 0) return true;
  static const long long unmapped = UnmappedOwner();
  return unmapped >= 0 && static_cast<long long>(owner) == unmapped;
}

void ThrowChase(const char* operation, const std::string& path, int err, const Refusal& refusal) {
  if (err == ENOLINK) throw vand_error::WithReason(operation, path, refusal.Text());
  throw vand_error::FromErrno(operation, path, err);
}

std::string Refusal::Text() const {
  return "'" + from + "' (owned by user " + std::to_string(from_owner) + ") leads to '" + to + "' (owned by user " +
         std::to_string(to_owner) + "), and only root's entries may lead into another user's";
}

int Chase(int start, const std::string& path, int flags, Chased& out, Refusal* refusal, const std::string& start_name) {
  const bool beneath = (flags & kBeneath) != 0;
  const bool safe = (flags & kSafe) != 0;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute && beneath) {
    errno = EXDEV;
    return -1;
  }
  Step cur;
  if (absolute) {
    if (!OpenRoot(cur)) return -1;
  } else {
    cur.fd = Fd(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.fd.Valid() || ::fstat(cur.fd.Get(), &cur.st) != 0) return -1;
    cur.where = start_name.empty() ? "." : start_name;
  }
  const vand_file::SystemCalls& sys = vand_file::CurrentSystemCalls();
  std::vector<std::string> todo = Components(path);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  std::vector<Step> above;                 // with kBeneath: the directories walked through
  int links = 0;
  // The relative link just read, when its target's first step is still to
  // come: that step is one from the link itself too, whose owner may lead
  // into its own entries only.
  std::optional<Step> via;
  bool named = false;  // the path's own last component was reached
  out.named_parent.Reset();
  while (!todo.empty()) {
    // Links' targets go on top of the path's own components: the bottom one
    // is the path's last until it is taken.
    const bool last_own = !named && todo.size() == 1;
    named = named || last_own;
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;  // the directory reached is where the walk stays
    if (name == "..") {
      Step up;
      if (beneath) {
        if (above.empty()) {
          errno = EXDEV;
          return -1;
        }
        up = std::move(above.back());
        above.pop_back();
      } else {
        up.fd = Fd(::openat(cur.fd.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up.fd.Valid() || ::fstat(up.fd.Get(), &up.st) != 0) return -1;
        up.where = Up(cur.where);
      }
      if (safe && UnsafeStep(cur.st, up.st)) return Refuse(refusal, cur, up.where, up.st);
      if (safe && via && UnsafeStep(via->st, up.st)) return Refuse(refusal, *via, up.where, up.st);
      via.reset();
      cur = std::move(up);
      continue;
    }
    const std::string where = Join(cur.where, name);
    Fd child(::openat(cur.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child.Valid()) {
      if (errno != ENOENT || !todo.empty()) return -1;
      // The last component is missing: where it would be made.
      out.parent = std::move(cur.fd);
      out.parent_st = cur.st;
      out.name = name;
      out.entry.Reset();
      out.st = {};
      return 0;
    }
    struct stat st {};
    if (::fstat(child.Get(), &st) != 0) return -1;
    if (safe && UnsafeStep(cur.st, st)) return Refuse(refusal, cur, where, st);
    if (safe && via && UnsafeStep(via->st, st)) return Refuse(refusal, *via, where, st);
    via.reset();
    if (S_ISLNK(st.st_mode)) {
      if (last_own) {
        out.named_parent = Fd(::fcntl(cur.fd.Get(), F_DUPFD_CLOEXEC, 0));
        if (!out.named_parent.Valid()) return -1;
        out.named = name;
        out.named_st = st;
      }
      // The link itself is read, from its own descriptor: what it says is
      // what was looked at, whatever is put under its name since.
      std::string target(PATH_MAX, '\0');
      const long n = sys.read_link(child.Get(), "", target.data(), target.size());
      if (n < 0) return -1;
      if (++links > kMaxLinks || static_cast<std::size_t>(n) >= target.size()) {
        errno = ELOOP;
        return -1;
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.empty()) {
        errno = ENOENT;
        return -1;
      }
      if (target.front() == '/') {
        if (beneath) {
          errno = EXDEV;
          return -1;
        }
        Step root;
        if (!OpenRoot(root)) return -1;
        if (safe && UnsafeStep(st, root.st)) {
          Step link;
          link.st = st;
          link.where = where;
          return Refuse(refusal, link, "/", root.st);
        }
        cur = std::move(root);
      } else {
        via.emplace();
        via->st = st;
        via->where = where;
      }
      std::vector<std::string> parts = Components(target);
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (todo.empty()) {
      if (!out.named_parent.Valid()) {
        out.named_parent = Fd(::fcntl(cur.fd.Get(), F_DUPFD_CLOEXEC, 0));
        if (!out.named_parent.Valid()) return -1;
        out.named = name;
        out.named_st = st;
      }
      out.parent = std::move(cur.fd);
      out.parent_st = cur.st;
      out.name = name;
      out.entry = std::move(child);
      out.st = st;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    Step next;
    next.fd = std::move(child);
    next.st = st;
    next.where = where;
    if (beneath) above.push_back(std::move(cur));
    cur = std::move(next);
  }
  // The path ends at a directory ("", "sub/..", "sub/" or a link to one).
  out.entry = Fd(::fcntl(cur.fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!out.entry.Valid()) return -1;
  out.st = cur.st;
  out.parent_st = cur.st;
  out.parent = std::move(cur.fd);
  out.name = ".";
  return 0;
}

int Reopen(const Chased& found, int flags) {
  Fd fd(::openat(found.parent.Get(), found.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ELOOP) errno = ESTALE;  // a link put there since
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return -1;
  if (!SameEntry(st, found.st)) {
    errno = ESTALE;
    return -1;
  }
  return fd.Release();
}

namespace {

// True when the directory open on `fd` holds no entry.
bool IsEmptyDir(int fd) {
  const DirStream dir = ListDir(fd);
  if (!dir) return false;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

}  // namespace

int Create(const Chased& found, bool dir, int flags, unsigned mode) {
  const int parent = found.parent.Get();
  const char* name = found.name.c_str();
  Fd fd;
  if (dir) {
    if (::mkdirat(parent, name, 0755) != 0) return -1;
    // Opened again by its name, which whoever owns `parent` may have given
    // to another directory meanwhile: only an empty directory of this
    // process's own is taken for the one made (EEXIST otherwise, as for a
    // directory made by another).
    fd = Fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || !IsEmptyDir(fd.Get()))) {
      errno = EEXIST;
      return -1;
    }
  } else {
    fd = Fd(::openat(parent, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  }
  if (!fd.Valid()) return -1;
  // Made by root in another user's directory: that user's, like the rest of
  // the path, so that kSafe takes it on the next run too.
  if (::geteuid() == 0 && !IsRootOwner(found.parent_st.st_uid) &&
      ::fchownat(fd.Get(), "", found.parent_st.st_uid, found.parent_st.st_gid, AT_EMPTY_PATH) != 0) {
    const int err = errno;
    ::unlinkat(parent, name, dir ? AT_REMOVEDIR : 0);
    errno = err;
    return -1;
  }
  return fd.Release();
}

namespace {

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

// 16 random hex digits, for names that no other run chooses.
std::string RandomHex() {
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
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", bits[0] ^ (bits[1] << 1));
  return text;
}

}  // namespace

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

int LookAtEntry(int parent, const std::string& name, struct stat& st) {
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int RemoveIfSame(int parent, const std::string& name, const struct stat& expected, bool unchanged, bool aside_first) {
  struct stat now {};
  if (LookAtEntry(parent, name, now) != 0) return errno == ENOENT ? 1 : -1;
  if (unchanged ? !SameUnchanged(now, expected) : !SameEntry(now, expected)) return 0;
  const std::string aside = aside_first ? ".qorvandstat-" + RandomHex() + "-" + name : std::string();
  if (aside_first && aside.size() <= NAME_MAX) {
    // The entry is moved aside first, to a name of this process's own, so
    // that what is removed is what is looked at there: an entry renamed over
    // the name meanwhile is the one moved aside, found to be another, and
    // given its name back.
    if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
      const bool same = LookAtEntry(parent, aside, now) == 0 && SameEntry(now, expected);
      if (same && ::unlinkat(parent, aside.c_str(), 0) == 0) return 1;
      const int err = errno;
      // Another entry, or one that cannot be removed: back under its name,
      // unless an entry came there since; then it keeps the name aside,
      // which ends as its own did.
      ::renameat2(parent, aside.c_str(), parent, name.c_str(), RENAME_NOREPLACE);
      if (same) {
        errno = err;
        return -1;
      }
      return 0;
    }
    if (errno == ENOENT) return 1;
    // EINVAL: a file system that cannot rename without replacing, as NFS;
    // the look just made stands.
  }
  // The look right before the unlink is the least window there is.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return 1;
  return -1;
}

namespace {

// The byte of the lock file that stands for the file `st` describes: its
// device and inode mixed into an offset below 2^62. Two files that share a
// byte only wait for each other.
off_t KeyOf(const struct stat& st) {
  const std::uint64_t mixed =
      static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ULL);
  return static_cast<off_t>(mixed & 0x3FFFFFFFFFFFFFFFULL);
}

int LockCall(int fd, short type, off_t at) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = at;
  byte.l_len = 1;
  return vand_file::CurrentSystemCalls().lock(fd, &byte);
}

}  // namespace

int RunLocks::Open(int dir, Refusal* refusal, const std::string& dir_name) {
  for (int tries = 0; tries < 4; ++tries) {
    Chased found;
    if (Chase(dir, kLockName, kBeneath | kSafe, found, refusal, dir_name) != 0) return -1;
    if (found.entry.Valid() && !S_ISREG(found.st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    Fd fd(found.entry.Valid() ? Reopen(found, O_RDWR | O_NOCTTY | O_NONBLOCK)
                              : Create(found, false, O_RDWR | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd.Valid()) {
      if (errno == EEXIST || errno == ESTALE) continue;  // made or replaced by another run meanwhile
      return -1;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    // Nobody but the directory's owner (or root) may open it: whoever may
    // read it could hold a file's lock. A file that others could open is
    // replaced, not made private: whoever opened it then keeps a descriptor
    // that no mode takes back.
    if ((st.st_mode & 077) != 0 || (!IsRootOwner(st.st_uid) && st.st_uid != found.parent_st.st_uid)) {
      Chased fresh;
      fresh.parent = std::move(found.parent);
      fresh.parent_st = found.parent_st;
      fresh.name = std::string(kLockName) + "." + RandomHex();
      const Fd made(Create(fresh, false, O_RDWR | O_NOCTTY | O_NONBLOCK, 0600));
      if (!made.Valid()) return -1;
      if (::renameat(fresh.parent.Get(), fresh.name.c_str(), fresh.parent.Get(), kLockName) != 0) {
        const int err = errno;
        ::unlinkat(fresh.parent.Get(), fresh.name.c_str(), 0);
        errno = err;
        return -1;
      }
      continue;
    }
    fd_ = std::move(fd);
    return 0;
  }
  errno = EAGAIN;
  return -1;
}

LockResult RunLocks::Lock(const struct stat& st) {
  if (LockCall(fd_.Get(), F_WRLCK, KeyOf(st)) == 0) return LockResult::kLocked;
  if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
  // EINVAL: a file system that has no open file description locks.
  if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP) return LockResult::kNoLocks;
  return LockResult::kFailed;
}

void RunLocks::Unlock(const struct stat& st) { LockCall(fd_.Get(), F_UNLCK, KeyOf(st)); }

int Claim(int from, const std::string& name, int to, const struct stat& st, std::string& claimed, int named_parent,
          const std::string& named, const struct stat& named_st) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%llx-%llx", kClaimPrefix, static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // link(2) refuses a name that exists, on NFS too: the claim of this file,
  // under whichever name a run found it.
  if (::linkat(from, name.c_str(), to, text, 0) != 0) {
    if (errno == EEXIST) return 2;
    if (errno == ENOENT) return 0;
    return -1;
  }
  struct stat linked {};
  if (LookAtEntry(to, text, linked) != 0 || !SameEntry(linked, st)) {
    // Another file went under the name between the open and the link: it
    // is not this run's claim; the name it came under stays.
    ::unlinkat(to, text, 0);
    return 0;
  }
  if (RemoveIfSame(named_parent, named, named_st, false, true) < 0) {
    const int err = errno;
    ::unlinkat(to, text, 0);
    errno = err;
    return -1;
  }
  claimed = text;
  return 1;
}

int TakeOver(int dir, const std::string& name, std::string& taken) {
  // The claim's file part (".claim-<device>-<inode>"), then this run's own.
  std::string own = name;
  const std::size_t inode = own.find('-', std::string(kClaimPrefix).size());
  if (inode != std::string::npos) {
    const std::size_t run = own.find('-', inode + 1);
    if (run != std::string::npos) own.resize(run);
  }
  own.push_back('-');
  own.append(RandomHex());
  // A plain rename: of every run that renames the one entry, one succeeds
  // and the others find it gone (ENOENT).
  if (::renameat(dir, name.c_str(), dir, own.c_str()) != 0) return errno == ENOENT ? 0 : -1;
  taken = own;
  return 1;
}

}  // namespace vand_detail
