// Looking up entries beneath a directory held open by its descriptor: the
// one unit of the core library through which every caller that must stay
// below such a directory goes (HeldEntry and HeldFile, the listing of a held
// directory). Nothing here looks a name up from the working directory or
// from the root once the directory is held; each step starts from a held
// descriptor. Private to the core library.
//
// What it refuses, with openat2 (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
// and with the walk used where the system has no openat2 alike:
// - an absolute path, and a symbolic link whose target is absolute (EXDEV);
// - a ".." that would climb above the held directory, even to come back in
//   (EXDEV);
// - the magic links of /proc;
// - more than 40 symbolic links on one look-up (ELOOP);
// - a non-directory where the path ends in "/", "/." or "..", whether the
//   path itself or a link's target ends so (ENOTDIR).
// Entries are the same entry only when device and inode both match.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vand_detail {

// True when `a` and `b` describe one entry: the same device and inode.
inline bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the relative path `path` beneath the directory `dir` with `flags`
// (O_CLOEXEC added): openat2 where the system has it, else the walk, which
// takes the same entries. Returns a descriptor, or -1 with errno set.
int OpenBeneath(int dir, const std::string& path, int flags);

// The spelling of `path` below the directory `dir`, found from the two
// strings alone (no look-up): both are taken apart into components (empty
// ones and "." dropped; a relative one put below the working directory when
// the other is absolute), and `path` must begin with every component of
// `dir`. What follows is `below`, with a final "/" when `path` ends in "/" or
// "/."; it may hold ".." and links, which are resolved beneath the directory
// later. False when `path` does not begin so, when `dir` holds "..", or when
// nothing follows (the directory itself).
bool PathBelow(const std::string& dir, const std::string& path, std::string& below);

// Splits `below` (from PathBelow) into the path of the entry's parent (empty:
// the directory itself) and the entry's name. False when the last component
// is no plain name ("..", or a path that ends in "/"): such a path names a
// directory only, never a file.
bool SplitEntry(const std::string& below, std::string& parent, std::string& name);

// Looks at the entry `name` directly in the directory `parent` (a link
// itself, never its target). Returns 0, or -1 with errno set.
int LookAtEntry(int parent, const std::string& name, struct stat& st);

// Removes the entry `name` directly in the directory `parent` while it is the
// entry `expected` describes: it is looked at (without following a link)
// right before unlinkat. Between the two, another entry may still be renamed
// over it; the kernel has no unlink that checks what it unlinks, so this is
// the least window there is. Returns 1 when removed or already gone, 0 when
// another entry is there now (it is left alone), -1 with errno set.
int RemoveIfSame(int parent, const std::string& name, const struct stat& expected);

// The outcome of Lock.
enum class LockResult { kLocked, kBusy, kNoLocks, kFailed };

// Locks the open file `fd` for this process (flock, without waiting):
// kBusy when another open file holds the lock, kNoLocks when the file system
// has no locks (ENOLCK, as on an NFS mount whose lock service does not
// answer), kFailed with errno set for every other failure.
LockResult Lock(int fd);

// Claims the entry `name` in the directory `parent` for this process where
// locks are missing: renames it, in the same directory, to a name no other
// process chooses (16 random hex digits), so that of all runs that try, one
// renames it and the others find it gone. The new name begins with "." and
// ends in ".stat". Returns 1 with `claimed` set to the new name, 0 when the
// entry is gone, -1 with errno set.
int Claim(int parent, const std::string& name, std::string& claimed);

// Gives the entry `claimed` (from Claim) its name `name` back, unless an
// entry of that name exists by now. Returns 0, or -1 with errno set.
int Unclaim(int parent, const std::string& claimed, const std::string& name);

}  // namespace vand_detail
