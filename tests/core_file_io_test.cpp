// The core library's reading and writing of whole files (ReadE, Write with
// its publication fallbacks, RemoveFile), on real files in a temporary
// directory of each test; some through the library's system-call seam.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "beneath.h"
#include "descriptors.h"
#include "outcome.h"
#include "system_call_stubs.h"
#include "temp_dir.h"
#include "vand/error.h"
#include "vand/file.h"

namespace qorstat_test {
namespace {

using vand_file::kEntryItself;
using vand_file::kListEntries;

// Uses lstat, so for a symbolic link it gives the link's own mode, not its target's. The mask
// drops the file type and keeps the permission, set-id and sticky bits. If lstat fails, the
// expectation is recorded, the test goes on and the result is 0, since st starts zeroed.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the one way to read it, so one call both sets the
  // new mask and saves the old. The mask belongs to the whole process, not to one thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the old mask a second time when it is destroyed, perhaps undoing a mask
  // set in between.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every byte value, NULs among them.
std::string AllBytes() {
  // The length is needed: built from the pointer alone, the string would stop at the first NUL and
  // be empty. With the 256 values and the last NUL the result has 259 bytes, and a NUL at both
  // ends shows up code that trims or stops there.
  std::string bytes("\0\0", 2);
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  bytes.push_back('\0');
  return bytes;
}

// ---------------------------------------------------------------- ReadE

TEST(FileReadE, ReturnsTheWholeContent) {
  std::string large;
  // The largest product is 200002 * 7919 = 1583815838, which still fits a 32-bit int. The size is
  // no multiple of 64 KiB: after three full blocks of 65536, 3395 bytes are left, so the end of
  // the file falls inside a block.
  for (int i = 0; i < 200003; ++i) large.push_back(static_cast<char>((i * 7919) >> 3));
  struct Case {
    const char* name;
    std::string content;
  } const cases[] = {
      {"empty", ""},
      {"every byte value", AllBytes()},
      {"exactly 64 KiB", std::string(65536, '\0')},
      {"larger than the read chunk", large},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    WriteFile(path, c.content);
    const std::string got = vand_file::ReadE(path);
    EXPECT_EQ(got.size(), c.content.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print up to 200003 bytes of binary
    // data; the size check above gives the useful hint.
    EXPECT_TRUE(got == c.content);
  }
}

TEST(FileReadE, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  MakeDirs(dir / "sub");
  for (const char* name : {"missing", "sub"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    // An exception of another type is not caught here and fails the test through the framework.
    // ADD_FAILURE doesn't throw, so after it the loop still goes on to the next name.
    try {
      vand_file::ReadE(path);
      ADD_FAILURE() << "no error";
    } catch (const vand_error::Error& e) {
      // The message has to name the path, as the caller gets no other hint of which file could not
      // be read.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

TEST(FileReadE, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // In a child with a watchdog: a blocking open would wait for a writer forever.
  EXPECT_EQ(OutcomeInChild([&] { vand_file::ReadE(fifo); }), kThrewError);
}

TEST(FileReadE, FailsOnAFileTheUserMayNotRead) {
  TempDir dir;
  OpenToOthers(dir.Path());
  const std::string path = dir / "secret";
  // Owned by root and 0600 when we are root; without root's rights, 0000
  // binds the owner.
  WriteFile(path, "secret", 0600);
  ASSERT_EQ(::chmod(path.c_str(), IsRoot() ? 0600 : 0000), 0);
  // Root is not bound by mode bits, so a read in the test process itself would succeed under root;
  // the child makes it without those rights.
  EXPECT_EQ(OutcomeInChild([&] { vand_file::ReadE(path); }, /*unprivileged=*/true), kThrewError);
}

// A read like that of a file system that honours O_NONBLOCK for regular
// files: it fails with EAGAIN while the flag is set.
long ReadHonouringNonBlock(int fd, void* buffer, std::size_t size) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A failed fcntl gives -1, which has the O_NONBLOCK bit set as well. Without the sign check a
  // bad descriptor would be reported as EAGAIN; this way the real read reports its own error.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    errno = EAGAIN;
    return -1;
  }
  return vand_file::DefaultSystemCalls().read(fd, buffer, size);
}

// The counterpart of the FIFO test: there the open must not wait for a writer, here the flag that
// avoids the wait must be cleared before the first read. A ReadE that left O_NONBLOCK set would
// get EAGAIN from the stub and throw.
TEST(FileReadE, ReadsBlockingOnceTheFileIsKnownToBeRegular) {
  TempDir dir;
  WriteFile(dir / "file", AllBytes());
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  // One call of the table is replaced; the others stay the system's, so the file is really opened
  // and its flags are the ones ReadE set.
  calls.read = &ReadHonouringNonBlock;
  const ScopedSystemCalls scoped(calls);
  std::string got;
  EXPECT_NO_THROW(got = vand_file::ReadE(dir / "file"));
  EXPECT_TRUE(got == AllBytes());
}

// ---------------------------------------------------------------- HeldEntry

// The state of a file taken, as a word.
const char* StateName(vand_file::HeldFile::State state) {
  return state == vand_file::HeldFile::State::kHeld   ? "held"
         : state == vand_file::HeldFile::State::kBusy ? "busy"
                                                      : "gone";
}

// What Take gives for `path` in `dir`: the content read, "gone", "busy", or
// the failure's text.
std::string TakeAndRead(const std::string& dir, const std::string& path) {
  try {
    const vand_file::HeldEntry entry(dir, path);
    // Asked before Take, so that the two refusals stay apart: a path found to lie elsewhere gives
    // "not inside", while one that passes here and is refused on opening gives the text of the
    // error that Take throws.
    if (!entry.IsInside()) return "not inside";
    const vand_file::HeldFile file = entry.Take();
    switch (file.GetState()) {
      case vand_file::HeldFile::State::kGone: return "gone";
      case vand_file::HeldFile::State::kBusy: return "busy";
      case vand_file::HeldFile::State::kHeld: return file.Read();
    }
  } catch (const vand_error::Error& e) {
    return e.what();
  }
  // The three states in the switch all return, so this is reached just for a value outside them;
  // "?" matches no expected outcome and so fails the case.
  return "?";
}

TEST(FileHeldEntry, FollowsLinksThatStayBeneathTheDirectoryOnly) {
  // Links inside the directory: one that leads to a file beneath it by a
  // relative path is read; one that leaves it, even to come back in (through
  // ".." above it or an absolute path), makes the path not inside, though its
  // canonical form lies inside; so does a link outside the directory that
  // leads in: the path is resolved beneath the directory only.
  TempDir dir;
  WriteFile(dir / "d/a.stat", "a");
  WriteFile(dir / "d/sub/b.stat", "b");
  WriteFile(dir / "outside/b.stat", "outside");
  MakeSymlink("a.stat", dir / "d/in-link");
  MakeSymlink("in-link", dir / "d/chain");
  MakeSymlink("sub/b.stat", dir / "d/sub-link");
  MakeSymlink("sub/../a.stat", dir / "d/dot-dot-inside");
  MakeSymlink("../a.stat", dir / "d/sub/up");
  MakeSymlink("sub", dir / "d/dir-link");
  MakeSymlink("../d/a.stat", dir / "d/back-in");
  MakeSymlink(dir / "d/a.stat", dir / "d/absolute-in");
  MakeSymlink("../outside/b.stat", dir / "d/out");
  MakeSymlink("d/a.stat", dir / "from-outside");
  MakeSymlink("loop-b", dir / "d/loop-a");
  MakeSymlink("loop-a", dir / "d/loop-b");
  MakeSymlink(dir / "outside", dir / "d/absolute-dir");
  MakeSymlink("../outside", dir / "d/up-dir");
  MakeSymlink("d", dir / "alias");
  WriteFile(dir / "other/a.stat", "another directory's");
  struct Case {
    const char* path;
    std::string outcome;
  } const cases[] = {
      {"d/a.stat", "a"},
      {"d/in-link", "a"},
      {"d/chain", "a"},
      {"d/sub-link", "b"},
      {"d/dot-dot-inside", "a"},
      {"d/sub/up", "a"},
      {"d/dir-link/b.stat", "b"},
      {"d/sub/../a.stat", "a"},
      {"from-outside", "not inside"},
      {"d/back-in", "not inside"},
      {"d/absolute-in", "not inside"},
      {"d/out", "not inside"},
      {"outside/b.stat", "not inside"},
      {"d", "not inside"},
      {"d/missing", "not inside"},
      // A loop of links ends the walk; a link met where a directory is
      // walked is followed by the rules, never by the kernel.
      {"d/loop-a", "not inside"},
      {"d/absolute-dir/b.stat", "not inside"},
      {"d/up-dir/b.stat", "not inside"},
      // Spelled outside the directory: inside when its own directory is the
      // directory held, whatever the name it is reached by.
      {"alias/a.stat", "a"},
      {"other/a.stat", "not inside"},
  };
  {
    const ScopedSystemCalls calls(vand_file::DefaultSystemCalls());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path));
      std::string expected = c.outcome;
      const std::size_t base = expected.find("BASE");
      if (base != std::string::npos) expected.replace(base, 4, dir.Path());
      EXPECT_EQ(TakeAndRead(dir / "d", dir / c.path), expected);
    }
  }
}

TEST(FileHeldEntry, FindsTheFileInTheDirectoryItHeldWhateverItsNameBecomes) {
  // After the entry was found, the directory's name, its parent's name or a
  // directory on the way below it is swapped.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> swap;
    const char* outcome;
  };
  const Case cases[] = {
      {"directory renamed and another made in its place",
       [](const TempDir& dir) {
         std::filesystem::rename(dir / "var/d", dir / "var/held");
         WriteFile(dir / "var/d/sub/b.stat", "impostor");
       },
       "b"},
      {"directory replaced by a link to /",
       [](const TempDir& dir) {
         std::filesystem::rename(dir / "var/d", dir / "var/held");
         MakeSymlink("/", dir / "var/d");
       },
       "b"},
      {"parent replaced by a link",
       [](const TempDir& dir) {
         std::filesystem::rename(dir / "var", dir / "held");
         WriteFile(dir / "outside/d/sub/b.stat", "outside");
         MakeSymlink("outside", dir / "var");
       },
       "b"},
      {"a directory on the way swapped for a link out",
       [](const TempDir& dir) {
         std::filesystem::rename(dir / "var/d/sub", dir / "var/d/old");
         WriteFile(dir / "outside/sub/b.stat", "outside");
         MakeSymlink("../../outside/sub", dir / "var/d/sub");
       },
       nullptr},
      {"file removed", [](const TempDir& dir) { std::filesystem::remove(dir / "var/d/sub/b.stat"); }, "gone"},
  };
  {
    const ScopedSystemCalls calls(vand_file::DefaultSystemCalls());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      TempDir dir;
      WriteFile(dir / "var/d/sub/b.stat", "b");
      const std::string path = dir / "var/d/sub/b.stat";
      std::string outcome;
      {
        const vand_file::HeldEntry entry(dir / "var/d", path);
        ASSERT_TRUE(entry.IsInside());
        c.swap(dir);
        try {
          const vand_file::HeldFile file = entry.Take();
          outcome = file.GetState() == vand_file::HeldFile::State::kGone ? "gone" : file.Read();
          if (file.GetState() == vand_file::HeldFile::State::kHeld) file.Remove();
        } catch (const vand_error::Error& e) {
          outcome = e.what();
        }
      }
      if (c.outcome != nullptr) {
        EXPECT_EQ(outcome, c.outcome);
      } else {
        EXPECT_EQ(outcome, "cannot read '" + path + "': it leads outside '" + dir / "var/d" + "'");
      }
      // Only the file that was read is removed, from the directory held.
      for (const char* other : {"outside/d/sub/b.stat", "outside/sub/b.stat"}) {
        if (PathExists(dir / other)) {
          EXPECT_EQ(ReadFile(dir / other), "outside") << other;
        }
      }
    }
  }
}

// The other run of FileHeldEntry.ALockedOrReplacedFileIsNotTaken: what it did
// while this one waited for the lock.
std::function<void()> before_lock;

int LockAfterTheOtherRun(int fd, struct flock* byte) {
  if (auto other_run = std::exchange(before_lock, nullptr)) other_run();
  return vand_file::DefaultSystemCalls().lock(fd, byte);
}

TEST(FileHeldEntry, ALockedOrReplacedFileIsNotTaken) {
  TempDir dir;
  const std::string path = dir / "d/a.stat";
  UniqueFd reader;                                  // a reader's open file
  std::optional<vand_file::HeldEntry> other_entry;  // the other run's
  std::optional<vand_file::HeldFile> other_file;
  struct Case {
    const char* name;
    std::function<void()> other_run;  // just before this run's lock
    const char* outcome;
    bool stays;  // the entry is still there after (a file held is removed)
  } const cases[] = {
      {"nobody else", [] {}, "held", false},
      {"taken by another run",
       [&] {
         other_entry.emplace(dir / "d", path);
         other_file.emplace(other_entry->Take());
         ASSERT_EQ(other_file->GetState(), vand_file::HeldFile::State::kHeld);
       },
       "busy", true},
      {"locked by a reader of the file, with flock and with fcntl",
       [&] {
         reader.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(reader.Get(), LOCK_EX | LOCK_NB), 0);
         struct flock whole {};
         whole.l_type = F_RDLCK;
         whole.l_whence = SEEK_SET;
         ASSERT_EQ(::fcntl(reader.Get(), F_OFD_SETLK, &whole), 0);
       },
       "held", false},
      {"sent and removed by another run", [&] { std::filesystem::remove(path); }, "gone", false},
      {"replaced by a new file of that name",
       [&] {
         WriteFile(dir / "d/new", "new");
         std::filesystem::rename(dir / "d/new", path);
       },
       "gone", true},
      {"moved aside, and a new file put under its name",
       [&] {
         std::filesystem::rename(path, dir / "d/aside");
         WriteFile(path, "new");
       },
       "gone", true},
  };
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.lock = &LockAfterTheOtherRun;
  {
    const ScopedSystemCalls scoped(calls);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      WriteFile(path, "a");
      const vand_file::HeldEntry entry(dir / "d", path);
      before_lock = c.other_run;
      const vand_file::HeldFile file = entry.Take();
      before_lock = nullptr;
      reader.Reset();
      other_file.reset();
      other_entry.reset();
      const auto state = file.GetState();
      EXPECT_STREQ(StateName(state), c.outcome);
      if (state == vand_file::HeldFile::State::kHeld) file.Remove();
      EXPECT_EQ(PathExists(path), c.stays);
      if (c.stays && state != vand_file::HeldFile::State::kBusy && PathExists(path)) {
        EXPECT_EQ(ReadFile(path), "new");  // what was put in its place is left
      }
      if (state != vand_file::HeldFile::State::kHeld) {
        EXPECT_THROW(file.Read(), vand_error::Error);
        EXPECT_THROW(file.Remove(), vand_error::Error);
      }
    }
  }
}

TEST(FileHeldEntry, ReadsTheDescriptorItOpenedAndLockedNeverThePathAgain) {
  // Once the file is taken, another file is renamed over its entry: what is
  // read is still the file that was opened, checked and locked.
  TempDir dir;
  const std::string path = dir / "d/a.stat";
  {
    WriteFile(path, "checked");
    const ScopedSystemCalls scoped(vand_file::DefaultSystemCalls());
    const vand_file::HeldEntry entry(dir / "d", path);
    const vand_file::HeldFile file = entry.Take();
    ASSERT_EQ(file.GetState(), vand_file::HeldFile::State::kHeld);
    WriteFile(dir / "d/new", "swapped in");
    std::filesystem::rename(dir / "d/new", path);
    EXPECT_EQ(file.Read(), "checked");
  }
}

// ------------------------------------------- beneath the directory held

// What another process does at one moment of a run: just after the directory
// is held, just before a look-up beneath it, just before the lock, or just
// after the walk has read a component (its name given). Each fires once.
std::function<void()> after_hold;
std::function<void(const std::string&)> after_read_link;

int HoldThenHook(const char* path, vand_detail::Refusal* refusal) {
  const int fd = vand_file::DefaultSystemCalls().hold_dir(path, refusal);
  if (auto hook = std::exchange(after_hold, nullptr)) hook();
  return fd;
}

long ReadLinkThenHook(int dir, const char* name, char* buffer, std::size_t size) {
  const long n = vand_file::DefaultSystemCalls().read_link(dir, name, buffer, size);
  const int err = errno;
  if (after_read_link) after_read_link(name);
  errno = err;
  return n;
}

// The runs' lock on a file system whose lock service does not answer.
int NoLocks(int, struct flock*) {
  errno = ENOLCK;
  return -1;
}

// The system's calls with the hooks.
vand_file::SystemCalls HookedCalls() {
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.hold_dir = &HoldThenHook;
  calls.read_link = &ReadLinkThenHook;
  return calls;
}

void Exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

void ReplaceWith(const std::string& path, const std::string& content) {
  WriteFile(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

void ReplaceWithLink(const std::string& path, const std::string& target) {
  MakeSymlink(target, path + ".new");
  std::filesystem::rename(path + ".new", path);
}

// A clock past the lease of every claim made now.
long AfterTheLease() { return static_cast<long>(::time(nullptr)) + vand_detail::kClaimLeaseSeconds + 1; }

// The entry that NoLocksAfterRemoving removes: what a run that sent it
// between this run's open and its claim leaves.
std::string removed_entry;

int NoLocksAfterRemoving(int fd, struct flock* byte) {
  std::filesystem::remove(removed_entry);
  return NoLocks(fd, byte);
}

// The lock failing for another reason than a file system without locks.
int LockFails(int, struct flock*) {
  errno = EIO;
  return -1;
}

// The entry that NoLocksAfterReplacing puts another file over.
std::string replaced_entry;

// NoLocks, once another file has been renamed over replaced_entry: what a
// run that replaces the file between this run's open and its claim leaves.
int NoLocksAfterReplacing(int fd, struct flock* byte) {
  ReplaceWith(replaced_entry, "put in its place");
  return NoLocks(fd, byte);
}

TEST(FileHeldEntry, NothingRenamedOrLinkedAroundTheDirectoryHeldMakesItSendOrRemoveAnotherFile) {
  // The break attempts of whoever may rename entries in var/ (and runs that
  // overlap where locks fail), each at the moment that once let it through.
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir)> run;
  };
  const Case cases[] = {
      {"the stat dir's name flipped from a root-only directory to the attacker's just after it is held",
       [](const TempDir& dir) {
         WriteFile(dir / "root/secret", "root's", 0600);
         MakeDirs(dir / "attacker");
         MakeSymlink(dir / "root/secret", dir / "attacker/a.stat");
         MakeDirs(dir / "var");
         MakeSymlink("../root", dir / "var/qorstat");
         MakeSymlink("../attacker", dir / "var/alt");
         after_hold = [&dir] { Exchange(dir / "var/qorstat", dir / "var/alt"); };
         const vand_file::HeldEntry entry(dir / "var/qorstat", dir / "var/qorstat/a.stat");
         EXPECT_FALSE(entry.IsInside());
         EXPECT_FALSE(entry.IsFile());
         EXPECT_THROW(entry.Take(), vand_error::Error);
         EXPECT_EQ(ReadFile(dir / "root/secret"), "root's");
       }},
      {"a file renamed over the statistics file while it is sent",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "sent");
         const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
         const vand_file::HeldFile file = entry.Take();
         ASSERT_EQ(file.GetState(), vand_file::HeldFile::State::kHeld);
         EXPECT_EQ(file.Read(), "sent");
         ReplaceWith(dir / "d/a.stat", "put in place meanwhile");
         file.Remove();
         EXPECT_EQ(ReadFile(dir / "d/a.stat"), "put in place meanwhile");
       }},
      {"a file renamed over a stale one as the sweep removes it",
       [](const TempDir& dir) {
         WriteFile(dir / "d/old.stat", "stale");
         const vand_file::HeldEntry held(dir / "d");
         vand_file::Dir list(held, vand_file::kListEntries);
         ASSERT_TRUE(list.Read());
         ASSERT_TRUE(list.Info(kEntryItself).IsFile());
         ASSERT_TRUE(list.TakeEntry());
         ReplaceWith(dir / "d/old.stat", "put in place meanwhile");
         EXPECT_FALSE(list.RemoveEntry());
         EXPECT_EQ(ReadFile(dir / "d/old.stat"), "put in place meanwhile");
       }},
      {"the stat dir exchanged for a link after the checks",
       [](const TempDir& dir) {
         WriteFile(dir / "var/qorstat/a.stat", "checked");
         WriteFile(dir / "elsewhere/old.stat", "elsewhere");
         MakeSymlink("../elsewhere", dir / "var/other");
         const vand_file::HeldEntry entry(dir / "var/qorstat", dir / "var/qorstat/a.stat");
         ASSERT_TRUE(entry.IsFile());
         Exchange(dir / "var/qorstat", dir / "var/other");
         // The second existence test, the listing and the removal keep to
         // the directory held, now var/other.
         EXPECT_TRUE(entry.Exists());
         std::vector<std::string> listed;
         vand_file::Dir list(entry, vand_file::kListEntries);
         while (list.Read()) listed.push_back(list.Name());
         EXPECT_EQ(listed, std::vector<std::string>{"a.stat"});
         const vand_file::HeldFile file = entry.Take();
         ASSERT_EQ(file.GetState(), vand_file::HeldFile::State::kHeld);
         EXPECT_EQ(file.Read(), "checked");
         file.Remove();
         EXPECT_FALSE(PathExists(dir / "var/other/a.stat"));
         EXPECT_EQ(ReadFile(dir / "elsewhere/old.stat"), "elsewhere");
       }},
      {"four overlapping runs where locks fail",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "once");
         std::vector<vand_file::HeldEntry> entries;
         std::vector<vand_file::HeldFile> files;
         entries.reserve(4);
         files.reserve(4);
         for (int run = 0; run < 4; ++run) entries.emplace_back(dir / "d", dir / "d/a.stat");
         for (const vand_file::HeldEntry& entry : entries) files.push_back(entry.Take());
         int held = 0;
         for (const vand_file::HeldFile& file : files) {
           if (file.GetState() != vand_file::HeldFile::State::kHeld) continue;
           ++held;
           EXPECT_EQ(file.Read(), "once");
           file.Remove();
         }
         EXPECT_EQ(held, 1);
         EXPECT_EQ(ListNames(dir / "d"), std::vector<std::string>{".qorvandstat.lock"});
       }},
      {"a file below a subdirectory, the subdirectory exchanged for another after the take",
       [](const TempDir& dir) {
         WriteFile(dir / "d/one/a.stat", "sent");
         WriteFile(dir / "d/two/a.stat", "another");
         const vand_file::HeldEntry entry(dir / "d", dir / "d/one/a.stat");
         const vand_file::HeldFile file = entry.Take();
         ASSERT_EQ(file.GetState(), vand_file::HeldFile::State::kHeld);
         Exchange(dir / "d/one", dir / "d/two");
         EXPECT_EQ(file.Read(), "sent");
         file.Remove();
         EXPECT_FALSE(PathExists(dir / "d/two/a.stat"));
         EXPECT_EQ(ReadFile(dir / "d/one/a.stat"), "another");
       }},
      {"the sent file removed by someone else before the run removes it",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "sent");
         const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
         const vand_file::HeldFile file = entry.Take();
         ASSERT_EQ(file.GetState(), vand_file::HeldFile::State::kHeld);
         std::filesystem::remove(dir / "d/a.stat");
         EXPECT_NO_THROW(file.Remove());
       }},
      {"two names of one file taken by overlapping runs where locks fail",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "once");
         ASSERT_EQ(::link((dir / "d/a.stat").c_str(), (dir / "d/b.stat").c_str()), 0);
         const vand_file::HeldEntry a(dir / "d", dir / "d/a.stat");
         const vand_file::HeldEntry b(dir / "d", dir / "d/b.stat");
         const vand_file::HeldFile first = a.Take();
         const vand_file::HeldFile second = b.Take();
         EXPECT_STREQ(StateName(first.GetState()), "held");
         EXPECT_STREQ(StateName(second.GetState()), "busy");
       }},
      {"a run where locks fail stops after its claim: a later run sends the file",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "claimed");
         const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
         {
           const vand_file::HeldFile stopped = entry.Take();
           ASSERT_EQ(stopped.GetState(), vand_file::HeldFile::State::kHeld);
         }  // never removed: the run stopped
         EXPECT_FALSE(PathExists(dir / "d/a.stat"));
         EXPECT_EQ(entry.AbandonedClaims(), std::vector<std::string>{}) << "within its lease";
         vand_file::SystemCalls later = vand_file::CurrentSystemCalls();
         later.now = &AfterTheLease;
         const ScopedSystemCalls scoped(later);
         const vand_file::HeldEntry next(dir / "d");
         const std::vector<std::string> claims = next.AbandonedClaims();
         ASSERT_EQ(claims.size(), 1u);
         const vand_file::HeldFile file = next.TakeAbandoned(claims[0]);
         ASSERT_STREQ(StateName(file.GetState()), "held");
         EXPECT_STREQ(StateName(next.TakeAbandoned(claims[0]).GetState()), "busy") << "taken over once";
         EXPECT_EQ(file.Read(), "claimed");
         file.Remove();
         EXPECT_EQ(ListNames(dir / "d"), std::vector<std::string>{".qorvandstat.lock"});
       }},
      {"a link to the file taken by a run where locks fail",
       [](const TempDir& dir) {
         WriteFile(dir / "d/b.stat", "the link's target");
         MakeSymlink("b.stat", dir / "d/a.stat");
         const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
         const vand_file::HeldFile file = entry.Take();
         ASSERT_EQ(file.GetState(), vand_file::HeldFile::State::kHeld);
         EXPECT_EQ(file.Read(), "the link's target");
         file.Remove();
         // The link goes, as where locks work; its target stays.
         EXPECT_EQ(ListNames(dir / "d"), (std::vector<std::string>{".qorvandstat.lock", "b.stat"}));
       }},
      {"a reader that opened the runs' lock file while others could open it",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "sent");
         WriteFile(dir / "d/.qorvandstat.lock", "", 0644);
         const UniqueFd reader(::open((dir / "d/.qorvandstat.lock").c_str(), O_RDONLY | O_CLOEXEC));
         struct flock whole {};
         whole.l_type = F_RDLCK;
         whole.l_whence = SEEK_SET;
         ASSERT_EQ(::fcntl(reader.Get(), F_OFD_SETLK, &whole), 0);
         const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
         const vand_file::HeldFile file = entry.Take();
         EXPECT_STREQ(StateName(file.GetState()), "held");
         struct stat st {};
         ASSERT_EQ(::stat((dir / "d/.qorvandstat.lock").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
       }},
      {"the file gone when a run where locks fail claims it",
       [](const TempDir& dir) {
         WriteFile(dir / "d/a.stat", "sent by the other");
         const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
         vand_file::SystemCalls calls = vand_file::CurrentSystemCalls();
         calls.lock = &NoLocksAfterRemoving;
         removed_entry = dir / "d/a.stat";
         const ScopedSystemCalls scoped(calls);
         EXPECT_STREQ(StateName(entry.Take().GetState()), "gone");
         EXPECT_EQ(ListNames(dir / "d"), std::vector<std::string>{".qorvandstat.lock"});
       }},
      {"the file swapped after the checks for a link to 't.stat/' or 't.stat/.'",
       [](const TempDir& dir) {
         for (const char* target : {"t.stat/", "t.stat/."}) {
           SCOPED_TRACE(target);
           WriteFile(dir / "d/a.stat", "checked");
           WriteFile(dir / "d/t.stat", "the link's target");
           const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
           ASSERT_TRUE(entry.IsFile());
           ReplaceWithLink(dir / "d/a.stat", target);
           EXPECT_STREQ(StateName(entry.Take().GetState()), "gone");
           EXPECT_EQ(std::filesystem::read_symlink(dir / "d/a.stat"), target);  // the link stays
           EXPECT_EQ(ReadFile(dir / "d/t.stat"), "the link's target");
           std::filesystem::remove(dir / "d/a.stat");
         }
       }},
  };
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      vand_file::SystemCalls calls = HookedCalls();
      if (std::string(c.name).find("locks fail") != std::string::npos) calls.lock = &NoLocks;
      const ScopedSystemCalls scoped(calls);
      TempDir dir;
      // A row that throws is a failure of that row; the rows after it still run.
      try {
        c.run(dir);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      }
      after_hold = nullptr;
    }
  }
}

TEST(FileHeldEntry, OnlyAFileSystemWithoutLocksLeadsToAClaim) {
  // Any other failure of the lock fails the take: nothing is claimed, the
  // file stays under its name.
  TempDir dir;
  WriteFile(dir / "d/a.stat", "stays");
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.lock = &LockFails;
  const ScopedSystemCalls scoped(calls);
  const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
  EXPECT_THROW(entry.Take(), vand_error::Error);
  EXPECT_EQ(ListNames(dir / "d"), (std::vector<std::string>{".qorvandstat.lock", "a.stat"}));
}

TEST(FileHeldEntry, ALockServiceThatFailsIsNoOtherRunsLock) {
  // ENOLCK: the file is still taken, read and removed; nothing is left in
  // the directory, under its name or another.
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.lock = &NoLocks;
  {
    const ScopedSystemCalls scoped(calls);
    TempDir dir;
    WriteFile(dir / "d/sub/a.stat", "sent");
    const vand_file::HeldEntry entry(dir / "d", dir / "d/sub/a.stat");
    const vand_file::HeldFile file = entry.Take();
    ASSERT_STREQ(StateName(file.GetState()), "held");
    EXPECT_EQ(file.Read(), "sent");
    file.Remove();
    EXPECT_EQ(ListNames(dir / "d/sub"), std::vector<std::string>{});
  }
  // A file renamed over the entry after the open: the claim takes that file,
  // which is not the one opened, so it is neither sent nor kept under the
  // claimed name, but goes back under its own.
  calls.lock = &NoLocksAfterReplacing;
  {
    SCOPED_TRACE("replaced before the claim");
    const ScopedSystemCalls scoped(calls);
    TempDir dir;
    WriteFile(dir / "d/sub/a.stat", "opened");
    replaced_entry = dir / "d/sub/a.stat";
    const vand_file::HeldEntry entry(dir / "d", dir / "d/sub/a.stat");
    EXPECT_STREQ(StateName(entry.Take().GetState()), "gone");
    EXPECT_EQ(ListNames(dir / "d/sub"), std::vector<std::string>{"a.stat"});
    if (PathExists(dir / "d/sub/a.stat")) {
      EXPECT_EQ(ReadFile(dir / "d/sub/a.stat"), "put in its place");
    }
  }
}

TEST(FileHeldEntry, AnEntryIsTheDirectoryOrTheFileOnlyWhenDeviceAndInodeMatch) {
  // Two fresh tmpfs mounts number their inodes alike: the root of each is 1,
  // its first file 2. The one held holds a.stat and the mount point m of the
  // other, whose b.stat has a.stat's inode. In a mount namespace of a child
  // of its own, so that the mounts go with it.
  if (!CanMakeMountNamespaces()) {
    GTEST_SKIP() << "needs a mount namespace of its own (root's rights), which this build does not give";
  }
  TempDir dir;
  const auto child = [&dir] {
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::_Exit(1);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail(std::string("unshare: ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
    MakeDirs(dir / "d");
    if (::mount("none", (dir / "d").c_str(), "tmpfs", 0, nullptr) != 0) fail("mount d");
    WriteFile(dir / "d/a.stat", "held");
    MakeDirs(dir / "d/m");
    if (::mount("none", (dir / "d/m").c_str(), "tmpfs", 0, nullptr) != 0) fail("mount d/m");
    WriteFile(dir / "d/m/b.stat", "another device's");
    MakeSymlink("m", dir / "d/m-link");
    struct stat a {};
    struct stat b {};
    struct stat d {};
    struct stat m {};
    if (::stat((dir / "d/a.stat").c_str(), &a) != 0 || ::stat((dir / "d/m/b.stat").c_str(), &b) != 0 ||
        ::stat((dir / "d").c_str(), &d) != 0 || ::stat((dir / "d/m").c_str(), &m) != 0 || a.st_ino != b.st_ino ||
        d.st_ino != m.st_ino || a.st_dev == b.st_dev) {
      fail("the two mounts do not number their inodes alike");
    }
    // The other device's root is no "directory itself": inside, not a file.
    std::string failures;
    const vand_file::HeldEntry root(dir / "d", dir / "d/m-link");
    if (!root.IsInside() || root.IsFile()) failures += "the other device's root was taken for the directory held; ";
    // Just before the lock, a.stat is moved aside and a link to b.stat put
    // under its name: not the file opened, so not taken.
    vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
    calls.lock = &LockAfterTheOtherRun;
    const ScopedSystemCalls scoped(calls);
    const vand_file::HeldEntry entry(dir / "d", dir / "d/a.stat");
    before_lock = [&dir] {
      std::filesystem::rename(dir / "d/a.stat", dir / "d/a.keep");
      MakeSymlink("m/b.stat", dir / "d/a.stat");
    };
    const vand_file::HeldFile file = entry.Take();
    before_lock = nullptr;
    if (file.GetState() != vand_file::HeldFile::State::kGone) failures += "b.stat was taken for a.stat; ";
    if (!failures.empty()) fail(failures);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- Write

TEST(FileWrite, CreatesTheFileWithTheContentAndMode) {
  TempDir dir;
  // A strict umask: the mode asked for must be what the file gets.
  ScopedUmask umask(0277);
  // With this umask a mode passed at creation loses bits: 0644 & ~0277 is 0400, and 0755 becomes
  // 0500. Write therefore has to set the mode on the open file. All modes in the table let the
  // owner read, so the content can be checked without root's rights.
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
  } const cases[] = {
      {"read-only", "abc", 0444},    {"default", "line\n", vand_file::WriteOptions{}.mode},
      {"private", AllBytes(), 0600}, {"executable", "#!/bin/sh\n", 0755},
      {"empty", "", 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    vand_file::Write(path, c.content, {.mode = c.mode});
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadFile(path), c.content);
  }
  // The table takes the default from WriteOptions itself and would follow if it changed, so its
  // value is pinned here.
  EXPECT_EQ(vand_file::WriteOptions{}.mode, 0644u);
  EXPECT_EQ(ListNames(dir.Path()),
            (std::vector<std::string>{"default", "empty", "executable", "private", "read-only"}));
}

TEST(FileWrite, ReplacesAnExistingFileByAnotherOne) {
  TempDir dir;
  const std::string path = dir / "data";
  const std::string old_content(10000, 'o');
  WriteFile(path, old_content, 0600);
  // Opened before the write: once the name leads to the new file, this descriptor is the way left
  // to look at the old one.
  const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  vand_file::Write(path, "new", {.mode = 0644});

  EXPECT_EQ(ReadFile(path), "new");
  // The mode comes from the options; the 0600 of the replaced file is not carried over.
  EXPECT_EQ(ModeOf(path), 0644u);
  // The old file was never written to: a reader holding it still sees all of it.
  std::string seen(old_content.size() + 1, '\0');
  // The buffer has one byte more than the old content, so growth would show too: 10000 bytes read
  // is right, 10001 means that something was appended, and fewer that the file was cut.
  const ssize_t n = ::pread(old_fd, seen.data(), seen.size(), 0);
  ::close(old_fd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(seen == old_content) << "old file now holds " << seen.size() << " bytes";
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"data"});
}

TEST(FileWrite, WithoutReplaceLeavesAnExistingEntryAlone) {
  TempDir dir;
  WriteFile(dir / "file", "keep", 0600);
  // The link leads nowhere, so a check that follows links would take the name for free. The entry
  // itself exists and has to count.
  MakeSymlink("nowhere", dir / "dangling");
  MakeDirs(dir / "sub");
  const std::vector<std::string> before = ListNames(dir.Path());
  for (const char* name : {"file", "dangling", "sub"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(vand_file::Write(dir / name, "new", {.mode = 0644, .replace = false}), vand_error::Error);
  }
  EXPECT_EQ(ReadFile(dir / "file"), "keep");
  EXPECT_EQ(ModeOf(dir / "file"), 0600u);
  // readlink adds no NUL. The buffer starts zeroed and its last byte is kept out of the call, so
  // the target ends in a NUL even at the full 63 bytes.
  char target[64] = {};
  EXPECT_GT(::readlink((dir / "dangling").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "nowhere");
  EXPECT_TRUE(vand_file::Info(dir / "sub", false).IsDir());
  EXPECT_EQ(ListNames(dir.Path()), before);  // no temporary file left either

  // The counterpart: with the same option a free name is written, so the refusals above come from
  // the existing entries.
  vand_file::Write(dir / "fresh", "made", {.mode = 0640, .replace = false});
  EXPECT_EQ(ReadFile(dir / "fresh"), "made");
  EXPECT_EQ(ModeOf(dir / "fresh"), 0640u);
  EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{"dangling", "file", "fresh", "sub"}));
}

TEST(FileWrite, LeavesNoTemporaryFileBehind) {
  TempDir dir;
  vand_file::Write(dir / "a", "1");
  vand_file::Write(dir / "a", "22");
  vand_file::Write(dir / "b", "3", {.replace = false});
  EXPECT_THROW(vand_file::Write(dir / "b", "4", {.replace = false}), vand_error::Error);
  MakeDirs(dir / "sub");
  EXPECT_THROW(vand_file::Write(dir / "sub", "5"), vand_error::Error);  // cannot replace a directory
  EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{"a", "b", "sub"}));
  // The content must not land inside the directory either, as it would with a shell's mv onto a
  // directory.
  EXPECT_EQ(ListNames(dir / "sub"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(dir / "a"), "22");
  EXPECT_EQ(ReadFile(dir / "b"), "3");
}

TEST(FileWrite, FailsWhenTheDirectoryIsMissing) {
  TempDir dir;
  EXPECT_THROW(vand_file::Write(dir / "missing/file", "x"), vand_error::Error);
  EXPECT_THROW(vand_file::Write(dir / "missing/file", "x", {.replace = false}), vand_error::Error);
  // Write doesn't make missing parent directories, in neither of its two modes.
  EXPECT_FALSE(PathExists(dir / "missing"));
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{});
}

TEST(FileWrite, APlainNameLandsInTheWorkingDirectory) {
  TempDir dir;
  // The path has no directory part, so the directory for the temporary file and for the last sync
  // has to be the working directory.
  ScopedCwd cwd(dir.Path());
  vand_file::Write("plain", "here");
  EXPECT_EQ(ReadFile(dir / "plain"), "here");
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"plain"});
}

// What the publication calls of one Write do: fail with an errno, let an
// entry appear just before them, and what they saw.
struct PublishScript {
  int rename_errno = 0;  // 0: the real renameat2
  int link_errno = 0;    // 0: the real link
  std::string dir{};     // listed when Write syncs a directory
  // Filled by Scripted with "rename", "link" and "create". A plain replacing rename is not among
  // them and shows up in the events alone.
  std::vector<std::string> calls{};
  std::vector<std::string> listing_at_dir_sync{};
  // Every sync and publication call in order: "sync file", "sync dir", and
  // "replace", "rename", "link" or "create", a publication of a file that
  // was not synced before it marked so.
  std::vector<std::string> events{};
  // Kept by device and inode, because a sync gets a descriptor and a publication gets a path; the
  // pair is what both can be traced to.
  std::set<std::pair<dev_t, ino_t>> synced_files{};
};
// The stubs are plain function pointers and can't capture anything, so they reach their script
// through this global. They use it unchecked: a test sets it right before Write and clears it
// after, and ScriptedCalls must not be used outside that span.
PublishScript* script = nullptr;

// Notes the publication `call` of the file `from` in the script's events.
void NotePublication(const char* call, const char* from) {
  struct stat st {};
  // A path that lstat can't find counts as not synced, so it shows in the events instead of
  // passing unnoticed.
  const bool synced = ::lstat(from, &st) == 0 && script->synced_files.count({st.st_dev, st.st_ino}) != 0;
  script->events.push_back(std::string(call) + (synced ? "" : " of a file not synced"));
}

// Records the call, lets a rival's entry appear, then fails with
// `fail_with` or makes the real call.
template <typename RealCall>
int Scripted(const char* call, int fail_with, RealCall real) {
  // Noted before the outcome is known, so that refused calls are in the list as well and the whole
  // chain of fallbacks can be compared.
  script->calls.emplace_back(call);
  // The rival writes right before the call takes effect, too late for a check made earlier by
  // Write to notice. It also comes before a scripted failure, so the fallback after it finds the
  // name taken.
  LetTheRivalWrite();
  if (fail_with != 0) {
    errno = fail_with;
    return -1;
  }
  return real();
}

int ScriptedReplace(const char* from, const char* to) {
  NotePublication("replace", from);
  return vand_file::DefaultSystemCalls().rename(from, to);
}

int ScriptedRename(const char* from, const char* to) {
  NotePublication("rename", from);
  return Scripted("rename", script->rename_errno,
                  [&] { return vand_file::DefaultSystemCalls().rename_noreplace(from, to); });
}

int ScriptedLink(const char* from, const char* to) {
  NotePublication("link", from);
  return Scripted("link", script->link_errno, [&] { return vand_file::DefaultSystemCalls().link(from, to); });
}

int ScriptedCreate(const char* path, unsigned mode) {
  // The target is created empty here and filled afterwards, so there is no finished file yet whose
  // sync could be checked; the events show its sync later.
  script->events.emplace_back("create");
  return Scripted("create", 0, [&] { return vand_file::DefaultSystemCalls().create_exclusive(path, mode); });
}

int ScriptedSync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Listed before the real sync, so this is the set of names that the sync makes durable. After
    // a link, the temporary name must already be gone by then.
    script->listing_at_dir_sync = ListNames(script->dir);
    script->events.emplace_back("sync dir");
  } else {
    script->synced_files.insert({st.st_dev, st.st_ino});
    script->events.emplace_back("sync file");
  }
  return vand_file::DefaultSystemCalls().sync(fd);
}

// The system's calls, with the publication calls and the syncs scripted.
vand_file::SystemCalls ScriptedCalls() {
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.rename = &ScriptedReplace;
  calls.rename_noreplace = &ScriptedRename;
  calls.link = &ScriptedLink;
  calls.create_exclusive = &ScriptedCreate;
  calls.sync = &ScriptedSync;
  return calls;
}

TEST(FileWrite, WithoutReplacePublishesOnEachPathAndNeverClobbers) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    // The errno decides the next step. EINVAL or ENOSYS means there is no such rename, and Write
    // goes on to link; EPERM from link means no hard links, and it goes on to creating the target.
    // Others, such as EACCES or EMLINK, end the write without a further try.
    int rename_errno;
    int link_errno;
    Calls calls;
    bool fails;  // even when nothing appears
  } const cases[] = {
      {"renamed with RENAME_NOREPLACE", 0, 0, {"rename"}, false},
      {"no RENAME_NOREPLACE: linked", EINVAL, 0, {"rename", "link"}, false},
      {"no renameat2: linked", ENOSYS, 0, {"rename", "link"}, false},
      {"no hard links either: created exclusively", EINVAL, EPERM, {"rename", "link", "create"}, false},
      {"rename refused otherwise", EACCES, 0, {"rename"}, true},
      {"link refused otherwise", EINVAL, EMLINK, {"rename", "link"}, true},
  };
  ScopedUmask umask(0277);
  const ScopedSystemCalls scoped(ScriptedCalls());
  for (const Case& c : cases) {
    for (const bool appears : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (appears ? ", an entry appears meanwhile" : ""));
      TempDir dir;
      const std::string path = dir / "machine-id";
      PublishScript run{.rename_errno = c.rename_errno, .link_errno = c.link_errno, .dir = dir.Path()};
      script = &run;
      // Another writer's entry, "theirs", appears before the first publication call.
      const ScopedRival rival({.path = appears ? path : "", .content = "theirs", .mode = 0600});
      const auto write = [&] { vand_file::Write(path, "0123456789abcdef", {.mode = 0444, .replace = false}); };
      if (appears || c.fails) {
        EXPECT_THROW(write(), vand_error::Error);
      } else {
        EXPECT_NO_THROW(write());
      }
      script = nullptr;
      // The list is the same with a rival. Take EINVAL with an entry that appears: rename fails as
      // scripted, the real link then fails because the name is taken, and Write throws without
      // trying "create", so the calls are still "rename", "link".
      EXPECT_EQ(run.calls, c.calls);
      if (appears) {
        // The entry that appeared is kept exactly as it was.
        EXPECT_EQ(ReadFile(path), "theirs");
        EXPECT_EQ(ModeOf(path), 0600u);
      } else if (!c.fails) {
        EXPECT_EQ(ReadFile(path), "0123456789abcdef");
        EXPECT_EQ(ModeOf(path), 0444u);
        // One name only, already when the directory is synced.
        EXPECT_EQ(run.listing_at_dir_sync, Calls{"machine-id"});
      }
      // A write that failed by itself leaves the directory empty. Otherwise there is one name,
      // holding either this content or the rival's, and no temporary file beside it.
      EXPECT_EQ(ListNames(dir.Path()), c.fails && !appears ? Calls{} : Calls{"machine-id"});
    }
  }
}

// A name published before its content is on disk could lead to an empty or partial file after a
// crash; the directory's own sync then makes the name last. In the last case the target is a
// second file, written after both fallbacks failed, so a second "sync file" comes before "sync
// dir".
TEST(FileWrite, SyncsTheFileBeforePublishingIt) {
  using Events = std::vector<std::string>;
  struct Case {
    const char* name;
    bool replace;
    int rename_errno;
    int link_errno;
    Events events;
  } const cases[] = {
      {"replacing", true, 0, 0, {"sync file", "replace", "sync dir"}},
      {"renamed with RENAME_NOREPLACE", false, 0, 0, {"sync file", "rename", "sync dir"}},
      {"no RENAME_NOREPLACE: linked", false, EINVAL, 0, {"sync file", "rename", "link", "sync dir"}},
      {"no hard links either: created exclusively",
       false,
       EINVAL,
       EPERM,
       {"sync file", "rename", "link", "create", "sync file", "sync dir"}},
  };
  const ScopedSystemCalls scoped(ScriptedCalls());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "data";
    // Just the replacing case starts with an old file; without replace an existing entry would be
    // refused.
    if (c.replace) WriteFile(path, "old");
    PublishScript run{.rename_errno = c.rename_errno, .link_errno = c.link_errno, .dir = dir.Path()};
    script = &run;
    EXPECT_NO_THROW(vand_file::Write(path, "durable", {.replace = c.replace}));
    script = nullptr;
    // The order is compared as a whole. A publication that came too early would also carry the
    // words "of a file not synced" and differ from the expected name.
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(ReadFile(path), "durable");
    EXPECT_EQ(ListNames(dir.Path()), Events{"data"});
  }
}

TEST(FileWrite, ShortAndInterruptedWritesAreFinishedOnEveryPath) {
  // A write cut short is followed by another for the rest, one that a
  // signal interrupted is made again, and every descriptor written to is
  // close-on-exec while it is open: a program started meanwhile inherits no
  // descriptor of the file about to be published.
  struct Case {
    const char* name;
    bool replace;
    int rename_errno;
    int link_errno;
  } const cases[] = {
      {"replacing", true, 0, 0},
      {"renamed with RENAME_NOREPLACE", false, 0, 0},
      {"no RENAME_NOREPLACE: linked", false, EINVAL, 0},
      {"no hard links either: created exclusively", false, EINVAL, EPERM},
  };
  const std::string text = "0123456789abcdef0123456789abcdef and a tail that no single write takes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "machine-id";
    vand_file::SystemCalls calls = ScriptedCalls();
    calls.write = &HesitantWrite;
    const ScopedSystemCalls scoped(calls);
    PublishScript run{.rename_errno = c.rename_errno, .link_errno = c.link_errno, .dir = dir.Path()};
    script = &run;
    // The counters are shared by the cases, so they start anew for each one.
    TheHesitantWrites() = HesitantWrites{};
    EXPECT_NO_THROW(vand_file::Write(path, text, {.mode = 0444, .replace = c.replace}));
    script = nullptr;
    EXPECT_EQ(ReadFile(path), text);
    const HesitantWrites& writes = TheHesitantWrites();
    EXPECT_EQ(writes.interrupted, 1);
    // The text has 70 bytes. If a write took at most 7, ten calls would be needed for the content
    // and one more for the interrupted try, and 11 is more than 70 / 7. Fewer calls would mean
    // that the short writes didn't happen.
    EXPECT_GT(static_cast<std::size_t>(writes.calls), text.size() / HesitantWrites::kHesitantBytes);
    EXPECT_TRUE(writes.all_close_on_exec);
  }
}

// What a file system lacks, for the calls of FailScript.
enum class Lacks {
  kNothing,
  kRenameNoReplace,          // renameat2 fails with EINVAL
  kRenameNoReplaceAndLinks,  // and link with EPERM
};

// Write's system call `call`, failing with EIO at its `nth` call, on a file
// system that lacks `lacks`.
struct FailScript {
  // The name given here must be one that a stub passes to FailsNow; a misspelt one would match
  // nothing, and the check of `seen` after the run would fail.
  const char* call;
  int nth;
  Lacks lacks;
  int seen = 0;
};
// Set around a single Write and read unchecked by the stubs, like `script` above.
FailScript* failing = nullptr;

bool FailsNow(const char* call) {
  // Calls of another name are not counted. The call fails at exactly the nth match: for "sync"
  // with 2, the first sync goes through, the second fails and a third would go through again, so
  // the cleanup after the failure meets working calls.
  if (std::strcmp(call, failing->call) != 0 || ++failing->seen != failing->nth) return false;
  errno = EIO;
  return true;
}

int FailingCreateTemp(char* pattern) {
  // When the stub fails, the real call is not made, so there is no half-done effect; the stubs
  // below do the same, except for close.
  return FailsNow("create_temp") ? -1 : vand_file::DefaultSystemCalls().create_temp(pattern);
}
long FailingWrite(int fd, const void* data, std::size_t size) {
  return FailsNow("write") ? -1 : vand_file::DefaultSystemCalls().write(fd, data, size);
}
int FailingSetMode(int fd, unsigned mode) {
  return FailsNow("set_mode") ? -1 : vand_file::DefaultSystemCalls().set_mode(fd, mode);
}
int FailingSync(int fd) { return FailsNow("sync") ? -1 : vand_file::DefaultSystemCalls().sync(fd); }
// As close(2) does, the descriptor is closed even when the call fails.
int FailingClose(int fd) {
  const bool fails = FailsNow("close");
  const int rc = vand_file::DefaultSystemCalls().close(fd);
  if (!fails) return rc;
  // Set again although FailsNow did so, because the real close in between may have changed errno.
  errno = EIO;
  return -1;
}
int FailingRename(const char* from, const char* to) {
  return FailsNow("rename") ? -1 : vand_file::DefaultSystemCalls().rename(from, to);
}
int FailingRenameNoReplace(const char* from, const char* to) {
  // What the file system lacks is looked at before the count, so these refusals are not the
  // injected failure and leave `seen` alone.
  if (failing->lacks != Lacks::kNothing) {
    errno = EINVAL;
    return -1;
  }
  return FailsNow("rename_noreplace") ? -1 : vand_file::DefaultSystemCalls().rename_noreplace(from, to);
}
int FailingLink(const char* from, const char* to) {
  if (failing->lacks == Lacks::kRenameNoReplaceAndLinks) {
    errno = EPERM;
    return -1;
  }
  return FailsNow("link") ? -1 : vand_file::DefaultSystemCalls().link(from, to);
}
int FailingCreateExclusive(const char* path, unsigned mode) {
  return FailsNow("create_exclusive") ? -1 : vand_file::DefaultSystemCalls().create_exclusive(path, mode);
}
int FailingOpenDir(const char* path) {
  return FailsNow("open_dir") ? -1 : vand_file::DefaultSystemCalls().open_dir(path);
}

TEST(FileWrite, AFailingStepThrowsAndLeavesNothingHalfDone) {
  struct Case {
    const char* call;
    // Counts from 1 over the whole Write. Without a fallback, sync 1 is the temporary file and
    // sync 2 the directory. When the target itself has to be created, the temporary file was
    // written first, so number 2 of write, set_mode, sync and close is the target's, and sync 3 is
    // the directory's.
    int nth;
    Lacks lacks;
    const char* error;  // the start of the message after "cannot ", TEMP for the temporary file's path
    bool replace;
    // Write throws in this case too, although the new file is in place with its content: the error
    // says that it may not outlast a crash, not that it is missing.
    bool published;  // the failure came after the file was published
  } const cases[] = {
      {"create_temp", 1, Lacks::kNothing, "create a temporary file in 'DIR'", true, false},
      {"write", 1, Lacks::kNothing, "write 'TEMP", true, false},
      {"set_mode", 1, Lacks::kNothing, "set the mode of 'TEMP", true, false},
      {"sync", 1, Lacks::kNothing, "sync 'TEMP", true, false},
      {"close", 1, Lacks::kNothing, "close 'TEMP", true, false},
      {"rename", 1, Lacks::kNothing, "replace 'PATH'", true, false},
      {"rename_noreplace", 1, Lacks::kNothing, "create 'PATH'", false, false},
      {"link", 1, Lacks::kRenameNoReplace, "create 'PATH'", false, false},
      {"open_dir", 1, Lacks::kNothing, "open 'DIR'", true, true},
      {"sync", 2, Lacks::kNothing, "sync 'DIR'", false, true},
      {"sync", 2, Lacks::kRenameNoReplace, "sync 'DIR'", false, true},
      // No RENAME_NOREPLACE and no hard links: the target itself is written.
      {"create_exclusive", 1, Lacks::kRenameNoReplaceAndLinks, "create 'PATH'", false, false},
      {"write", 2, Lacks::kRenameNoReplaceAndLinks, "write 'PATH'", false, false},
      {"set_mode", 2, Lacks::kRenameNoReplaceAndLinks, "set the mode of 'PATH'", false, false},
      {"sync", 2, Lacks::kRenameNoReplaceAndLinks, "sync 'PATH'", false, false},
      {"close", 2, Lacks::kRenameNoReplaceAndLinks, "close 'PATH'", false, false},
      {"sync", 3, Lacks::kRenameNoReplaceAndLinks, "sync 'DIR'", false, true},
  };
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.create_temp = &FailingCreateTemp;
  calls.write = &FailingWrite;
  calls.set_mode = &FailingSetMode;
  calls.sync = &FailingSync;
  calls.close = &FailingClose;
  calls.rename = &FailingRename;
  calls.rename_noreplace = &FailingRenameNoReplace;
  calls.link = &FailingLink;
  calls.create_exclusive = &FailingCreateExclusive;
  calls.open_dir = &FailingOpenDir;
  const ScopedSystemCalls scoped(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " #" << c.nth << (c.replace ? ", replacing" : ", not replacing")
                                    << (c.lacks == Lacks::kNothing ? ""
                                        : c.lacks == Lacks::kRenameNoReplace
                                            ? ", without RENAME_NOREPLACE"
                                            : ", without RENAME_NOREPLACE and hard links"));
    TempDir dir;
    const std::string path = dir / "data";
    std::string error = std::string("cannot ") + c.error;
    // Puts the real paths in for the words in capitals. TEMP becomes the fixed start of the
    // temporary file's name; its message has no closing quote in the table, because the rest of
    // the name differs from run to run.
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"DIR", dir.Path()}, {"TEMP", dir / ".vand-write."}, {"PATH", path}}) {
      const std::size_t at = error.find(name);
      if (at != std::string::npos) error.replace(at, name.size(), value);
    }
    // Compared after the failure: whichever step fails, Write has to close what it had open by
    // then.
    const std::vector<std::string> before = OpenDescriptors();
    FailScript run{.call = c.call, .nth = c.nth, .lacks = c.lacks};
    failing = &run;
    try {
      vand_file::Write(path, "content", {.mode = 0600, .replace = c.replace});
      ADD_FAILURE() << "no error";
    } catch (const vand_error::Error& e) {
      // rfind with position 0 can match at the start alone, so this tests for a prefix. What
      // follows it, such as the reason, is left open.
      EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
    }
    failing = nullptr;
    // Fewer calls would mean that the error came from somewhere else. More would mean that the
    // failed step was made again, such as a second close of a descriptor that is already closed
    // and whose number may be in use again.
    EXPECT_EQ(run.seen, c.nth) << "the call was not made that often";
    EXPECT_EQ(OpenDescriptors(), before);
    // Before publication nothing may stay: no temporary file and, where the target is written
    // directly, no target with partial content.
    EXPECT_EQ(ListNames(dir.Path()), c.published ? std::vector<std::string>{"data"} : std::vector<std::string>{});
    if (c.published) {
      EXPECT_EQ(ReadFile(path), "content");
    }
  }
}

// ---------------------------------------------------------------- RemoveFile

TEST(FileRemoveFile, RemovesOrFindsItGone) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  WriteFile(dir / "target", "t");
  MakeSymlink("target", dir / "link");
  MakeSymlink("nowhere", dir / "dangling");
  // "file" comes twice: the second time it is already gone, which has to pass as quietly as
  // "missing", a name that was never there.
  for (const char* name : {"file", "link", "dangling", "missing", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(vand_file::RemoveFile(dir / name));
    EXPECT_FALSE(PathExists(dir / name));
  }
  EXPECT_EQ(ReadFile(dir / "target"), "t");  // a link goes, not what it points to
}

TEST(FileRemoveFile, RefusesADirectory) {
  TempDir dir;
  MakeDirs(dir / "sub");
  EXPECT_THROW(vand_file::RemoveFile(dir / "sub"), vand_error::Error);
  // Looked up again because a refusal that had removed the empty directory first would also have
  // thrown.
  EXPECT_TRUE(vand_file::Info(dir / "sub", false).IsDir());
}

TEST(FileRemoveFile, FailsInADirectoryTheUserMayNotWrite) {
  TempDir dir;
  OpenToOthers(dir.Path());
  const std::string path = dir / "locked/file";
  WriteFile(path, "stays");
  // Removing a name needs write permission on the directory, not on the file. 0555 denies it to
  // the owner as well, but not to root, hence the child without root's rights.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
  EXPECT_EQ(OutcomeInChild([&] { vand_file::RemoveFile(path); }, /*unprivileged=*/true), kThrewError);
  EXPECT_EQ(ReadFile(path), "stays");
}

// ---------------------------------------------------------------- Descriptors

TEST(FileDescriptors, EveryOperationClosesWhatItOpens) {
  TempDir dir;
  WriteFile(dir / "file", "content");
  MakeDirs(dir / "sub");
  struct Case {
    const char* name;
    std::function<void()> run;
  } const cases[] = {
      {"ReadE", [&] { vand_file::ReadE(dir / "file"); }},
      {"ReadE refusing a directory", [&] { EXPECT_THROW(vand_file::ReadE(dir / "sub"), vand_error::Error); }},
      {"Write replacing", [&] { vand_file::Write(dir / "replaced", "new"); }},
      {"Write creating",
       [&] {
         vand_file::RemoveFile(dir / "created");
         vand_file::Write(dir / "created", "new", {.replace = false});
       }},
      {"Write refused",
       [&] { EXPECT_THROW(vand_file::Write(dir / "file", "new", {.replace = false}), vand_error::Error); }},
      {"Dir listing and removing",
       [&] {
         WriteFile(dir / "sub/entry", "x");
         vand_file::Dir d(dir / "sub", kListEntries);
         while (d.Read()) {
           EXPECT_TRUE(d.Info(kEntryItself).IsFile());
           EXPECT_TRUE(d.TakeEntry());
           d.RemoveEntry();
         }
       }},
      {"Dir moved and assigned",
       [&] {
         vand_file::Dir from(dir / "sub", kListEntries);
         vand_file::Dir to(std::move(from));
         vand_file::Dir assigned(dir.Path(), kListEntries);
         assigned = std::move(to);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Once first, so that whatever the process opens once for good is open.
    c.run();
    const std::vector<std::string> before = OpenDescriptors();
    for (int i = 0; i < 10; ++i) c.run();
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
}  // namespace qorstat_test
