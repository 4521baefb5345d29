// Looking up paths from a directory held open by its descriptor: the one unit
// of the core library through which every path that a run opens or creates
// goes (the stat dir and the files below it, the log and its directories, the
// host identifier), and the locks and claims of the files taken there.
// Private to the core library.
//
// Chase resolves a path one component at a time, each step opened with
// O_PATH | O_NOFOLLOW from the descriptor of the step before, each symbolic
// link read from the descriptor of the link itself (never again by name) and
// its target walked in its place. What it refuses:
// - with kBeneath, an absolute path or link target, and a ".." that would
//   climb above the start directory, even to come back in (EXDEV);
// - with kSafe, a step from an entry that a user other than root owns into
//   one that someone else owns, by a directory, a link or ".." (ENOLINK,
//   with the step described in a Refusal): whoever does not own what a path
//   passes through cannot lead the run into anyone else's entries;
// - the magic links of /proc (they read as no path beneath anything);
// - more than 40 symbolic links on one look-up (ELOOP);
// - a non-directory where the path ends in "/", "/." or "..", whether the
//   path itself or a link's target ends so (ENOTDIR).
// Entries are the same entry only when device and inode both match.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "fd.h"

namespace vand_detail {

// Chase flags.
inline constexpr int kBeneath = 1;  // never leave the start directory
inline constexpr int kSafe = 2;     // no step from one user's entry into another's

// True when `a` and `b` describe one entry: the same device and inode.
inline bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `a` and `b` describe one entry, unchanged between the two looks:
// the same device and inode, and the same change time (every write, chmod,
// link, unlink or rename of the file sets it, and no user can set it back),
// modification time and size. The times count in the kernel's coarse clock
// ticks; the size and the modification time also tell a new file that got a
// freed inode from an old one within a tick.
inline bool SameUnchanged(const struct stat& a, const struct stat& b) {
  return SameEntry(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size;
}

// True when `owner` stands for root here: root itself and, in a user
// namespace that does not map every id (a build sandbox run by a user
// without root), also the overflow id that the kernel shows for every owner
// the namespace does not map, the host's root among them: those owners lie
// beyond every user of the namespace, as root's entries do.
bool IsRootOwner(uid_t owner);

// True when a step from `from` into `to` is refused under kSafe: `from` is
// owned by a user other than root, and `to` by someone else.
inline bool UnsafeStep(const struct stat& from, const struct stat& to) {
  return !IsRootOwner(from.st_uid) && to.st_uid != from.st_uid;
}

// A step that kSafe refused, for the message: the entries as the walk spelled
// them (from the start directory's name, or from "/" after a link's absolute
// target).
struct Refusal {
  std::string from;
  uid_t from_owner = 0;
  std::string to;
  uid_t to_owner = 0;
  // "'var' (owned by user 1000) leads to 'var/log' (owned by user 0)".
  std::string Text() const;
};

// Throws vand_error::Error for a failed Chase (or a call that took one's
// refusal) of `operation` on `path`: the refused step where `err` is
// ENOLINK, the system's reason otherwise.
[[noreturn]] void ThrowChase(const char* operation, const std::string& path, int err, const Refusal& refusal);

// What Chase found: the directory that holds the last entry (links on the way
// and at the end followed), the entry's name in it, and the entry itself.
struct Chased {
  Fd parent;              // O_PATH descriptor of the entry's directory
  struct stat parent_st;  // what the walk saw of it
  std::string name;       // the entry's name in `parent`; "." when the path ends at a directory
  Fd entry;               // O_PATH descriptor of the entry; not valid when it does not exist
  struct stat st;         // what the walk saw of the entry (when it exists)
  // The entry that the path's own last component names: a link there
  // itself, never its target (otherwise the entry above): its directory,
  // name and what the walk saw of it.
  Fd named_parent;
  std::string named;
  struct stat named_st;
};

// Resolves the path `path` from the directory `start` (AT_FDCWD: the working
// directory; an absolute path starts at "/" unless kBeneath) with `flags`.
// A last component that does not exist is no failure: `out.entry` is then
// not valid, and `out.parent` and `out.name` say where it would be created.
// Returns 0, or -1 with errno set (ENOLINK: a step refused by kSafe, then
// described in `refusal` when given).
// `start_name` spells the start directory in a Refusal.
int Chase(int start, const std::string& path, int flags, Chased& out, Refusal* refusal = nullptr,
          const std::string& start_name = ".");

// Opens the entry that `found` describes (it must exist) with `flags`
// (O_NOFOLLOW and O_CLOEXEC added) from its directory, and checks that what
// was opened is that very entry. Returns a descriptor, or -1 with errno set
// (ESTALE: another entry is under the name by now).
int Reopen(const Chased& found, int flags);

// Creates the entry `found` describes (it must not exist) in its directory:
// a directory (`dir` true, mode 0755) or a file opened with `flags`
// (O_CREAT | O_EXCL | O_NOFOLLOW added), with `mode`. A root process that
// creates it in a directory of another user gives it to that user, so that
// the path stays one user's, as kSafe wants it. Returns a descriptor (O_PATH
// for a directory), or -1 with errno set (EEXIST: an entry appeared).
int Create(const Chased& found, bool dir, int flags, unsigned mode);

// The spelling of `path` below the directory `dir`, found from the two
// strings alone (no look-up): both are taken apart into components (empty
// ones and "." dropped; a relative one put below the working directory when
// the other is absolute), and `path` must begin with every component of
// `dir`. What follows is `below`, with a final "/" when `path` ends in "/" or
// "/."; it may hold ".." and links, which are resolved beneath the directory
// later. False when `path` does not begin so, when `dir` holds "..", or when
// nothing follows (the directory itself).
bool PathBelow(const std::string& dir, const std::string& path, std::string& below);

// Looks at the entry `name` directly in the directory `parent` (a link
// itself, never its target). Returns 0, or -1 with errno set.
int LookAtEntry(int parent, const std::string& name, struct stat& st);

// Removes the entry `name` directly in the directory `parent` while it is the
// entry `expected` describes (with `unchanged`, also unchanged since: see
// SameUnchanged): it is looked at (without following a link) right before
// unlinkat. Between the two, another entry may still be renamed over it,
// which the kernel's unlink cannot rule out. With `aside_first` that window
// closes, for the price of two more calls (and it goes with the check of the
// entry alone, not with `unchanged`: the rename sets the change time): the
// entry is moved aside to a name
// of this process's own, looked at there and only then unlinked, so that an
// entry renamed over `name` meanwhile is never the one removed: it goes back
// under its name (or, when another came there since, keeps the name aside,
// ".qorvandstat-<16 hex digits>-NAME"); where the file system cannot rename
// without replacing (NFS), the look right before unlinkat remains. Returns 1
// when removed or already gone, 0 when another entry, or a changed one, is
// there now (it is left alone), -1 with errno set.
int RemoveIfSame(int parent, const std::string& name, const struct stat& expected, bool unchanged = false,
                 bool aside_first = false);

// The outcome of a lock.
enum class LockResult { kLocked, kBusy, kNoLocks, kFailed };

// The locks of the runs on the files of one held directory: one byte each, of
// a lock file in that directory (".qorvandstat.lock", mode 0600) that only
// its owner may open, so that no reader of a statistics file can take or
// hold a file's lock. A byte's lock is an open file description lock
// (F_OFD_SETLK): it belongs to this object's descriptor, and goes with it.
// Move-only.
class RunLocks {
 public:
  RunLocks() = default;
  // Opens the lock file in the held directory `dir` (creating it), by the
  // rules of Chase with kBeneath | kSafe. -1 with errno set when it cannot;
  // `refusal` then describes a refused step.
  int Open(int dir, Refusal* refusal = nullptr, const std::string& dir_name = ".");
  bool IsOpen() const { return fd_.Valid(); }
  // Locks the byte of the file `st` describes, without waiting: kBusy when
  // another run holds it, kNoLocks where the file system has no locks
  // (ENOLCK, as on an NFS mount without its lock service), kFailed with
  // errno set otherwise.
  LockResult Lock(const struct stat& st);
  // Gives the byte's lock back.
  void Unlock(const struct stat& st);
  // Gives the lock file's descriptor, and with it every lock taken, to the
  // caller, who closes it to give them back.
  int Release() noexcept { return fd_.Release(); }
  // Owns `fd`, a lock file's descriptor from Release, from now on.
  void Adopt(int fd) noexcept { fd_ = Fd(fd); }

 private:
  Fd fd_;
};

// The name prefix of the entries that runs claim where locks are missing.
inline constexpr const char* kClaimPrefix = ".claim-";

// How long a claim stands, in seconds: a run that holds one for longer has
// stopped, and its claim is another run's to take over. A run takes at most
// three tries of the client's time-out and one sweep.
inline constexpr long kClaimLeaseSeconds = 600;

// Claims the entry `name` in the directory `from`, the file `st`, for this
// run where locks are missing: links it under the name every run gives that
// file (".claim-<device>-<inode>", in the directory `to`), which exists once
// at most, then removes the entry that the caller's path names (`named` in
// `named_parent`, described by `named_st`: a link to the file, or the file's
// own entry) while it is still that entry. Of all runs that claim one file,
// under whichever of its names, one links it and the others find the claim
// there. Returns 1 with `claimed` set, 2 when the file is
// claimed already, 0 when it is gone (or another file is under `name` by
// now, which stays), -1 with errno set.
int Claim(int from, const std::string& name, int to, const struct stat& st, std::string& claimed, int named_parent,
          const std::string& named, const struct stat& named_st);

// Takes over the claim `name` in the directory `dir` (one that stood longer
// than its lease): renames it to a name of this run's own, which only one of
// the runs that try achieves. Returns 1 with `taken` set, 0 when another run
// took it first, -1 with errno set.
int TakeOver(int dir, const std::string& name, std::string& taken);

}  // namespace vand_detail
