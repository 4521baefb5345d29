// Files and directories. Paths are byte strings used exactly as given:
// relative ones are resolved against the working directory. Every failure
// other than those documented as results throws vand_error::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace vand_file {

// What is known of one file system entry at the moment it was looked at.
class Info {
 public:
  // Looks at `path`. With `follow_links` true a final symbolic link is
  // followed and its target described; with false the link itself.
  // A path that does not exist gives an Info whose IsMissed() is true.
  Info(const std::string& path, bool follow_links);

  bool IsMissed() const { return missed_; }
  bool IsFile() const { return !missed_ && kind_ == Kind::kFile; }
  bool IsDir() const { return !missed_ && kind_ == Kind::kDir; }
  bool IsLink() const { return !missed_ && kind_ == Kind::kLink; }
  // Modification time, in whole seconds since the epoch.
  long Time() const { return mtime_; }
  std::uint64_t Size() const { return size_; }

 private:
  friend class Dir;
  enum class Kind { kFile, kDir, kLink, kOther };
  Info() = default;
  static Info FromStat(const struct ::stat& st);

  bool missed_ = true;
  Kind kind_ = Kind::kOther;
  long mtime_ = 0;
  std::uint64_t size_ = 0;
};

// True when an entry exists under `path`; a final symbolic link is not
// followed, so a dangling link exists. A path that can name no entry (a
// component missing or not a directory, a name longer than the system
// allows, a loop of symbolic links on the way) gives false. Throws when the
// system cannot tell (for instance a parent directory that may not be
// searched).
bool Exists(const std::string& path);

// True when `path` lies strictly inside the directory `dir`: both sides are
// resolved to canonical absolute paths (symbolic links and ".." resolved)
// and compared by whole components. False when either side names no entry
// (as for Exists).
bool IsChild(const std::string& dir, const std::string& path);

// Throws Error when the look-up of `path` takes a step from an entry that a
// user other than root owns into one that someone else owns (the owner rule
// of HeldEntry, which ReadE and Write follow too), naming both entries and
// their owners. Nothing else is its concern: a missing entry, a file that
// cannot be read and every other failure are left to the call that uses
// the path.
void CheckPath(const std::string& path);

// The whole content of the regular file `path`, binary-safe. The file is
// opened without blocking and the open descriptor checked, so a FIFO or a
// device is refused with an error instead of being read; the reads of the
// regular file then block as usual.
std::string ReadE(const std::string& path);

class HeldFile;

// A directory held open by its descriptor from its first open on, and a path
// found inside it, so that the file is later found from the directory
// itself, whatever the directory's path names by then: renamed, exchanged
// for another directory or replaced by a symbolic link. Once the directory
// is open, no name is looked up through its path again: every later step
// (the checks, the open, the lock, the removal, the listing) starts from
// the descriptor.
//
// Whose entries it passes: no look-up steps from an entry that a user other
// than root owns into one that someone else owns, whether by a directory, a
// symbolic link or ".." (the directory's own path included); such a step
// throws Error, naming the path and both owners, before anything is opened.
// Owns the descriptor; move-only.
class HeldEntry {
 public:
  // Opens the directory `dir`, symbolic links on the way (the last one
  // included) followed by the rule above, and holds it; nothing is inside.
  // A directory that does not exist (as for Exists) is not held; every
  // other failure throws.
  explicit HeldEntry(const std::string& dir);
  // Holds `dir` as above and finds `path` in it. The spelling of `path`
  // below `dir` is found from the two strings (empty components and "."
  // aside, `path` must begin with the components of `dir`; a relative one is
  // taken below the working directory when the other is absolute), without
  // looking either up again; what follows is then resolved beneath the
  // directory held: a link may lead anywhere below the directory by a
  // relative path, never out of it, never through an absolute path or a
  // ".." above the directory. `path` is inside when that resolves to an
  // entry other than the directory itself; missing, leading outside, or
  // reaching the directory only through another link or a ".." makes it not
  // inside. A `path` spelled otherwise is inside only when its own directory
  // (all before its last "/") is the very directory held. Every other
  // failure throws.
  HeldEntry(const std::string& dir, const std::string& path);
  ~HeldEntry();
  HeldEntry(HeldEntry&& other) noexcept;
  HeldEntry& operator=(HeldEntry&& other) noexcept;
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;

  bool IsInside() const { return !entry_.empty(); }
  // Inside, and a regular file (a link followed) when it was found.
  bool IsFile() const { return IsInside() && is_file_; }
  const std::string& Path() const { return path_; }

  // True while an entry is under the path's name beneath the directory held
  // (a link itself counts, dangling or not). Throws when that cannot be told.
  bool Exists() const;

  // Finds the entry beneath the directory held, once, and takes the file
  // for this run: its type is checked before it is opened for reading, and
  // it is locked (the runs' lock of beneath.h, on a file only the
  // directory's owner may open, so no reader of the file can take it) and
  // must still be the entry's file once the lock is held. On a file system
  // without locks the file is claimed instead: linked, in the directory
  // held, under the one name every run gives that file
  // (".claim-<device>-<inode>"), and its own name removed; the file is then
  // removed under the claim's name. A run that dies holding a claim leaves
  // the file there, where AbandonedClaims finds it once the claim's lease
  // is over. Gives a HeldFile that tells whether it is held, gone (no entry,
  // or unlinked or replaced before it was had) or busy (taken by another
  // run). Throws Error when the entry leads outside the directory or is not
  // a regular file, and for every other failure; nothing is read then.
  // Throws when not inside.
  HeldFile Take() const;

  // The claims in the directory held whose lease is over: files that a run
  // claimed and did not send, since it stopped. Throws when the directory
  // cannot be listed.
  std::vector<std::string> AbandonedClaims() const;
  // Takes over the claim `name` (from AbandonedClaims): renames it to a name
  // of this run's own, which one run only achieves, and holds it as Take
  // does. Busy when another run took it over first.
  HeldFile TakeAbandoned(const std::string& name) const;

 private:
  friend class Dir;
  int dir_fd_ = -1;  // an O_PATH descriptor of the directory; -1: not held
  std::string dir_;
  std::string path_;
  std::string entry_;  // the path below the directory; empty: not inside
  bool is_file_ = false;
};

// A file taken by HeldEntry::Take. While it is held, no other run takes it;
// the lock goes with the descriptors, when the HeldFile is destroyed.
class HeldFile {
 public:
  enum class State { kHeld, kGone, kBusy };
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  State GetState() const { return state_; }
  // The path as given, or the claim's path for a claim taken over.
  const std::string& Path() const { return path_; }
  // The whole content of the file taken, read from the descriptor that was
  // opened and locked (never from the path opened anew). Throws unless held.
  std::string Read() const;
  // Removes the file's entry from its directory, held since Take, while it
  // is still the entry Take found (the same device and inode, looked at
  // right before the removal; the file is held open, so its inode is not
  // given to another file meanwhile): a link is removed, never its target;
  // an entry put in its place since is left. An entry already gone counts
  // as removed. Throws unless held, and when the entry cannot be removed.
  void Remove() const;

 private:
  friend class HeldEntry;
  HeldFile(State state, std::string path);
  HeldFile(State state, int parent_fd, int fd, int lock_fd, std::string name, const struct stat& entry,
           std::string path);
  void Close() noexcept;

  State state_ = State::kGone;
  int parent_fd_ = -1;           // the entry's directory, held
  int fd_ = -1;                  // the file, open for reading
  int lock_fd_ = -1;             // the runs' lock file, holding the file's lock; -1: claimed, or not held
  std::string name_;             // the entry's name in that directory
  std::uint64_t entry_dev_ = 0;  // the entry's device and inode, at Take
  std::uint64_t entry_ino_ = 0;
  std::string path_;  // the path as given, for messages
};

struct WriteOptions {
  // Permission bits of the written file.
  unsigned mode = 0644;
  // True: an existing file is replaced. False: the file is only created;
  // when an entry of that name exists (or appears while writing), nothing is
  // changed and Error is thrown.
  bool replace = true;
};

// Makes `path` hold exactly `text`, durably: the text goes into a temporary
// file in the same directory, which is synced, then published under `path`,
// and the directory is synced. Replacing, the temporary file is renamed over
// `path`. Not replacing, it is renamed with RENAME_NOREPLACE; where the file
// system does not support that (EINVAL), it is hard-linked and the temporary
// name removed before the directory is synced; where it has no hard links
// either (EPERM from link), the temporary file is removed and `path` itself
// created exclusively (O_CREAT | O_EXCL), written and synced. An entry that
// exists or appears meanwhile is never overwritten. A reader never sees a
// partial file, except on that last path while it is written.
void Write(const std::string& path, std::string_view text, const WriteOptions& options = {});

// Deletes the file `path`. A file that is already gone counts as deleted;
// every other failure throws.
void RemoveFile(const std::string& path);

// Value for Dir's mode: the entries directly inside the directory.
inline constexpr int kListEntries = 2;
// Value for Dir::Info: describe the entry itself, never a link's target.
inline constexpr int kEntryItself = 3;

// Reads the entries directly inside a directory, without "." and "..", in
// the order the file system gives. Removing the entry just returned does not
// disturb the listing. Owns the open directory.
class Dir {
 public:
  // Opens `path`; `mode` must be kListEntries. Throws when the directory
  // cannot be opened.
  Dir(const std::string& path, int mode);
  // Lists the directory that `held` holds, from its descriptor (its path is
  // not looked up again, and names the entries in messages). Throws when
  // `held` holds no directory.
  Dir(const HeldEntry& held, int mode);
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Moves to the next entry: true while there is one, false at the end.
  bool Read();
  // Read, Info and RemoveEntry throw on a moved-from Dir.
  // Information on the current entry; `what` must be kEntryItself.
  // An entry removed since it was listed gives IsMissed() true.
  vand_file::Info Info(int what) const;
  // The directory path as given, a slash, and the entry's name.
  std::string FullName() const;
  // Takes the current entry, a file that Info described, for its removal:
  // takes the runs' lock of the file (beneath.h), without waiting. False
  // when a run holds the file, or without Info; the entry is then left
  // alone. Where the file system has no locks, nothing is locked. Throws
  // when the lock file cannot be had.
  bool TakeEntry() const;
  // Deletes the current entry, taken by TakeEntry, through the open
  // directory (no path look-up), while it is still the file Info saw,
  // unchanged (the same device, inode, change and modification times and
  // size: neither written, nor replaced, nor a new file under a freed
  // inode), looked at right before the removal. True when removed or
  // already gone; false when it changed (it is left). Gives the file's lock
  // back. Throws when not taken, and when the entry cannot be removed.
  bool RemoveEntry() const;
  // Byte-exact tests on the entry's name (without the directory part).
  bool HasExt(std::string_view ext) const;
  bool HasPrefix(std::string_view prefix) const;
  const std::string& Name() const { return name_; }

 private:
  void Close() noexcept;
  // The open directory (a DIR*); throws `operation` failing when moved from.
  void* Open(const char* operation) const;

  void* dir_ = nullptr;  // the DIR* of the open directory
  std::string path_;
  std::string name_;
  // Gives back the lock TakeEntry took, if any.
  void Untake() const noexcept;
  // What Info saw of the current entry.
  struct stat Seen() const;

  // What Info last saw of the current entry, for TakeEntry and RemoveEntry.
  mutable bool looked_ = false;
  mutable bool taken_ = false;   // TakeEntry locked it (or found no locks)
  mutable bool locked_ = false;  // the runs' lock of it is held
  mutable std::uint64_t dev_ = 0;
  mutable std::uint64_t ino_ = 0;
  mutable long ctime_sec_ = 0;
  mutable long ctime_nsec_ = 0;
  mutable long mtime_sec_ = 0;
  mutable long mtime_nsec_ = 0;
  mutable std::int64_t size_ = 0;
  mutable int lock_fd_ = -1;  // the runs' lock file, opened at the first TakeEntry
};

}  // namespace vand_file
