// Files and directories. Paths are byte strings used exactly as given:
// relative ones are resolved against the working directory. Every failure
// other than those documented as results throws vand_error::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// the descriptor. Owns the descriptor; move-only.
class HeldEntry {
 public:
  // Opens the directory `dir`, symbolic links on the way (the last one
  // included) followed, and holds it; nothing is inside. A directory that
  // does not exist (as for Exists) is not held; every other failure throws.
  explicit HeldEntry(const std::string& dir);
  // Holds `dir` as above and finds `path` in it. The spelling of `path`
  // below `dir` is found from the two strings (empty components and "."
  // aside, `path` must begin with the components of `dir`; a relative one is
  // taken below the working directory when the other is absolute), without
  // looking either up again; what follows is then resolved beneath the
  // directory held, by the rules of Take: a link may lead anywhere below the
  // directory by a relative path, never out of it, never through an absolute
  // path or a ".." above the directory. `path` is inside when that resolves
  // to an entry other than the directory itself; missing, leading outside,
  // or reaching the directory only through another link or a ".." makes it
  // not inside. Every other failure throws.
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

  // Opens the entry beneath the directory held, for reading, and takes it for
  // this process. The file is locked (flock, without waiting) and must still
  // be the entry's file (the same device and inode) once the lock is held.
  // On a file system without locks (ENOLCK) the entry is claimed instead: it
  // is renamed, in its directory, to a name of this process's own
  // (".<16 hex digits>.stat"), which one run only achieves; the file is
  // then removed under that name. A run that dies holding a claim leaves
  // the file under that name, where the sweep of stale files removes it.
  // Gives a HeldFile that tells whether it is held, gone (no entry, or
  // unlinked, replaced or claimed before it was had) or busy (locked by
  // another process). Throws Error when the entry leads outside the
  // directory or is not a regular file, and for every other failure;
  // nothing is read then. Throws when not inside.
  HeldFile Take() const;

 private:
  friend class Dir;
  int dir_fd_ = -1;  // an O_PATH descriptor of the directory; -1: not held
  std::string dir_;
  std::string path_;
  std::string entry_;  // the path below the directory; empty: not inside
  bool is_file_ = false;
};

// A file taken by HeldEntry::Take. While it is held, no other process takes
// it; the lock goes with the descriptor, when the HeldFile is destroyed.
class HeldFile {
 public:
  enum class State { kHeld, kGone, kBusy };
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  State GetState() const { return state_; }
  // The whole content of the file taken, read from the descriptor that was
  // opened and locked (never from the path opened anew). Throws unless held.
  std::string Read() const;
  // Removes the file's entry from its directory, held since Take, while it
  // is still the entry Take found (the same device and inode, looked at
  // right before the removal): a link is removed, never its target; an
  // entry put in its place since is left. An entry already gone counts as
  // removed. Throws unless held, and when the entry cannot be removed.
  void Remove() const;

 private:
  friend class HeldEntry;
  HeldFile(State state, int parent_fd, int fd, std::string name, const struct stat& entry, std::string path);

  State state_ = State::kGone;
  int parent_fd_ = -1;           // the entry's directory, held
  int fd_ = -1;                  // the file, open for reading and locked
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
  // Deletes the current entry, a file, through the open directory (no path
  // look-up), while it is still the entry Info described (the same device
  // and inode, looked at right before the removal; without Info, the entry
  // there now): one renamed over it since is left. An entry already gone
  // counts as deleted; every other failure throws.
  void RemoveEntry() const;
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
  // What Info last saw of the current entry, for RemoveEntry.
  mutable bool looked_ = false;
  mutable std::uint64_t dev_ = 0;
  mutable std::uint64_t ino_ = 0;
};

}  // namespace vand_file
