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

// A path found inside a directory that is held open by its descriptor from
// then on, so that the file is later found from the directory itself,
// whatever the directory's path names by then: renamed, exchanged for
// another directory or replaced by a symbolic link. Owns the descriptor;
// move-only.
class HeldEntry {
 public:
  // Opens the directory `dir`, symbolic links on the way (the last one
  // included) followed, and finds `path` in it. `path` is inside when,
  // resolved to its canonical form (symbolic links and ".." resolved), one
  // of its ancestors is the very directory held (the same device and inode):
  // as IsChild, and never the directory itself. Its entry below the
  // directory is then noted: the canonical form of its parent below the
  // directory and its own name, so that a link is taken as the link it is;
  // for a path whose parent lies elsewhere (a link from outside to a file
  // inside), the canonical form of the file below the directory. Neither
  // side naming an entry (as for Exists) makes it not inside; every other
  // failure throws.
  HeldEntry(const std::string& dir, const std::string& path);
  ~HeldEntry();
  HeldEntry(HeldEntry&& other) noexcept;
  HeldEntry& operator=(HeldEntry&& other) noexcept;
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;

  bool IsInside() const { return !entry_.empty(); }
  const std::string& Path() const { return path_; }

  // Opens the entry beneath the directory held, for reading, and takes it for
  // this process. The entry's path is resolved beneath the directory: a
  // symbolic link in it may lead anywhere below the directory by a relative
  // path, never out of it, and never through an absolute path or a ".."
  // above the directory, even one that comes back. The file is then locked
  // (flock, without waiting) and must still be linked under the entry once
  // the lock is held. Gives a HeldFile that tells whether it is held, gone
  // (no entry, or unlinked or replaced before the lock was had) or busy
  // (locked by another process). Throws Error when the entry leads outside
  // the directory or is not a regular file, and for every other failure;
  // nothing is read then. Throws when not inside.
  HeldFile Take() const;

 private:
  int dir_fd_ = -1;  // an O_PATH descriptor of the directory
  std::string dir_;
  std::string path_;
  std::string entry_;  // the path below the directory; empty: not inside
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
  // Removes the file's entry, found beneath the directory held as Take found it:
  // a link is removed, never its target. An entry already gone counts as
  // removed. Throws unless held, and when the entry cannot be removed.
  void Remove() const;

 private:
  friend class HeldEntry;
  HeldFile(State state, int dir_fd, int fd, std::string entry, std::string path);

  State state_ = State::kGone;
  int dir_fd_ = -1;    // a descriptor of the directory held, duplicated
  int fd_ = -1;        // the file, open for reading and locked
  std::string entry_;  // the entry's path below the directory
  std::string path_;   // the path as given, for messages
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
  // look-up). An entry already gone counts as deleted; every other failure
  // throws.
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
};

}  // namespace vand_file
