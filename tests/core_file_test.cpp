// The core library's files and directories, on real files in a temporary
// directory of each test.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "descriptors.h"
#include "temp_dir.h"
#include "vand/error.h"
#include "system_calls.h"
#include "vand/file.h"

namespace qorstat_test {
namespace {

using vand_file::kEntryItself;
using vand_file::kListEntries;

// How a child process of RunInChild ended.
enum Outcome : int {
  // These values travel as the child's exit status, so each has to stay below 128, where
  // RunInChild starts reporting deaths by signal.
  kThrewError = 0,    // the body threw vand_error::Error
  kSucceeded = 1,     // the body returned
  kOtherFailure = 2,  // the body threw something else
  kNoDrop = 3,        // the child could not become the unprivileged user
};

// Runs `body` in a child process and returns its Outcome (or 128 + signal).
// With `unprivileged` and root, the child first becomes user nobody, so that
// permission bits apply to it; without root it stays the current user, whom
// permission bits bind anyway. The child has an alarm as a watchdog, so a
// call that blocks ends the child rather than the whole test run.
int RunInChild(const std::function<void()>& body, bool unprivileged = false) {
  // Stay 0 and unused unless `drop` is set.
  uid_t uid = 0;
  gid_t gid = 0;
  const bool drop = unprivileged && ::geteuid() == 0;
  // The lookup happens before the fork, so a missing account is reported by the test process
  // itself. The two ids are copied out because getpwnam returns a pointer to storage that a later
  // call may overwrite.
  if (drop) {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
      ADD_FAILURE() << "no user nobody";
      return kNoDrop;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // Empties the stdio buffers first. The child would otherwise inherit a copy of any pending
  // output and could print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return kNoDrop;
  }
  // From here on the child reports through its exit status alone. A gtest failure recorded inside
  // `body` stays in the child's memory and does not reach the parent, so bodies signal their
  // result by returning or throwing.
  if (pid == 0) {
    ::alarm(60);
    // The order matters: groups and gid go first, because after setuid the process is no longer
    // root and may not change them. If one step fails, the body is not run at all, as it would
    // otherwise run with rights the test means to exclude.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(kNoDrop);
    try {
      // Each way out of the body ends in _exit, which runs no destructors and no exit handlers.
      // The child holds copies of the parent's objects, and unwinding into the test would run
      // their cleanup twice.
      body();
      ::_exit(kSucceeded);
    } catch (const vand_error::Error&) {
      ::_exit(kThrewError);
    } catch (...) {
      ::_exit(kOtherFailure);
    }
  }
  // A signal that interrupts waitpid is no result, so the wait is repeated until the child has
  // really been collected.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by its alarm, for example, gives 128 + 14 (SIGALRM) = 142, which equals none of
  // the Outcome values and so fails the comparison in the test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lets user nobody reach the entries of `dir` (mkdtemp makes it 0700).
void OpenToOthers(const TempDir& dir) { ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0) << std::strerror(errno); }

// The target is stored as written and need not exist. A relative one is resolved from the
// directory that holds the link, not from the working directory. A failed assertion leaves just
// this helper; the calling test is marked as failed but goes on.
void MakeSymlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

// Uses lstat, so a symlink gives its own mode and not that of its target. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644. If lstat
// fails, the zeroed struct makes the result 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one, which is the only way it is read here.
  // The mask belongs to the whole process, so it also applies to files that test helpers create
  // within the scope.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every byte value, NULs among them.
std::string AllBytes() {
  // The length is passed explicitly, since a constructor that takes just the literal would stop at
  // the first NUL. The result has 2 + 256 + 1 = 259 bytes, with NULs at the start and at the end
  // as well.
  std::string bytes("\0\0", 2);
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  bytes.push_back('\0');
  return bytes;
}

// ---------------------------------------------------------------- Exists

TEST(FileExists, TellsWhetherAnEntryIsThere) {
  // Covers an entry of each kind and both ways of being absent. A missing parent directory, as in
  // "nodir/file", gives false like a missing name and is not an error.
  TempDir dir;
  WriteFile(dir / "file", "x");
  MakeDirs(dir / "sub");
  MakeSymlink("nowhere", dir / "dangling");
  struct Case {
    const char* path;
    bool exists;
  } const cases[] = {
      {"file", true},
      {"sub", true},
      {"dangling", true},  // the link itself is there
      {"missing", false},
      {"nodir/file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vand_file::Exists(dir / c.path), c.exists);
  }
}

// Without search permission on the parent, nobody can tell whether the entry is there, so Exists
// has to throw instead of answering false.
TEST(FileExists, ThrowsWhenTheParentMayNotBeSearched) {
  TempDir dir;
  // The temporary directory itself is opened, so that the refusal comes from "locked". Otherwise
  // the child would already be stopped one level higher and the test would pass for another
  // reason.
  OpenToOthers(dir);
  WriteFile(dir / "locked/file", "x");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  const std::string path = dir / "locked/file";
  EXPECT_EQ(RunInChild([&] { vand_file::Exists(path); }, /*unprivileged=*/true), kThrewError);
}

// ---------------------------------------------------------------- IsChild

TEST(FileIsChild, ComparesResolvedPathsByWholeComponents) {
  TempDir dir;
  WriteFile(dir / "var/qorstat/a.stat", "a");
  WriteFile(dir / "var/qorstat/sub/b.stat", "b");
  WriteFile(dir / "var/qorstatX/a.stat", "x");
  WriteFile(dir / "outside/o.stat", "o");
  // Relative link targets start at var/qorstat, so two steps up lead to the temporary directory
  // and its "outside".
  MakeSymlink("../../outside/o.stat", dir / "var/qorstat/out-link");
  MakeSymlink(dir / "outside/o.stat", dir / "var/qorstat/out-abs-link");
  MakeSymlink("../../outside", dir / "var/qorstat/dir-out");
  MakeSymlink("sub/b.stat", dir / "var/qorstat/in-link");
  MakeSymlink("nowhere", dir / "var/qorstat/dangling");
  MakeSymlink("var/qorstat", dir / "stat-link");

  // The expected answers follow the resolved paths. A link inside the directory that leads out
  // does not count as a child, one that stays inside does, and a path that cannot be resolved is
  // no child of anything.
  struct Case {
    const char* dir;
    const char* path;
    bool inside;
  } const cases[] = {
      {"var/qorstat", "var/qorstat/a.stat", true},
      {"var/qorstat", "var/qorstat/sub/b.stat", true},
      {"var/qorstat", "var/qorstat/sub", true},
      {"var/qorstat", "var/qorstat/../qorstat/a.stat", true},
      {"var/qorstat/", "var/qorstat/a.stat", true},
      {"var", "var/qorstat/sub/b.stat", true},
      {"var/qorstat", "var/qorstatX/a.stat", false},  // common prefix, sibling
      {"var/qorstat", "var/qorstat", false},          // not its own child
      {"var/qorstat", "var/qorstat/sub/..", false},
      {"var/qorstat", "var", false},
      {"var/qorstat/sub", "var/qorstat/a.stat", false},
      {"var/qorstat", "var/qorstat/out-link", false},
      {"var/qorstat", "var/qorstat/out-abs-link", false},
      {"var/qorstat", "var/qorstat/dir-out/o.stat", false},
      {"var/qorstat", "var/qorstat/in-link", true},
      {"stat-link", "var/qorstat/a.stat", true},
      {"var/qorstat", "stat-link/a.stat", true},
      {"var/qorstat", "var/qorstat/missing", false},
      {"var/qorstat", "var/qorstat/dangling", false},
      {"var/missing", "var/missing/a.stat", false},
      {"var/qorstat/a.stat", "var/qorstat/a.stat/x", false},
  };

  // The relative forms below are resolved from here. It is declared after `dir` and therefore
  // destroyed before it.
  ScopedCwd cwd(dir.Path());
  const auto absolute = [&](const char* p) { return dir / p; };
  const auto relative = [](const char* p) { return std::string(p); };
  struct Form {
    const char* name;
    std::function<std::string(const char*)> dir, path;
  } const forms[] = {
      {"absolute", absolute, absolute},
      {"relative", relative, relative},
      {"absolute dir, relative path", absolute, relative},
      {"relative dir, absolute path", relative, absolute},
  };
  // Runs the 21 cases in each of the four forms, 84 checks in all. The mixed forms would fail if
  // IsChild compared the strings before making both paths absolute.
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.dir) + " / " + c.path);
      EXPECT_EQ(vand_file::IsChild(f.dir(c.dir), f.path(c.path)), c.inside);
    }
  }
}

// ---------------------------------------------------------------- Info

enum class Kind { kMissed, kFile, kDir, kLink };

// Checks all four predicates, not just the expected one, so an Info that claims to be two kinds at
// once also fails.
void ExpectKind(const vand_file::Info& info, Kind kind) {
  EXPECT_EQ(info.IsMissed(), kind == Kind::kMissed);
  EXPECT_EQ(info.IsFile(), kind == Kind::kFile);
  EXPECT_EQ(info.IsDir(), kind == Kind::kDir);
  EXPECT_EQ(info.IsLink(), kind == Kind::kLink);
}

// Looks at the same entries with and without following links. A link that leads nowhere is a link
// when looked at itself and missed when followed.
TEST(FileInfo, DescribesTheEntryOrTheLinkTarget) {
  TempDir dir;
  WriteFile(dir / "file", "12345");
  MakeDirs(dir / "sub");
  MakeSymlink("file", dir / "file-link");
  MakeSymlink("sub", dir / "dir-link");
  MakeSymlink("nowhere", dir / "dangling");
  // Each entry gets a time of its own, so the time reported shows whether the link or its target
  // was examined: "file-link" gives 1500000000 itself and 1000000000 when followed. The times are
  // set after all entries exist, because creating something in a directory changes that
  // directory's time.
  SetMtime(dir / "file", 1000000000);
  SetMtime(dir / "sub", 1100000000);
  SetMtime(dir / "file-link", 1500000000);
  SetMtime(dir / "dir-link", 1550000000);
  SetMtime(dir / "dangling", 1600000000);

  struct Case {
    const char* path;
    bool follow;
    Kind kind;
    // Compared for entries that are there; the 0 of a missed one is a filler.
    long time;
  } const cases[] = {
      {"file", false, Kind::kFile, 1000000000},
      {"file", true, Kind::kFile, 1000000000},
      {"sub", false, Kind::kDir, 1100000000},
      {"file-link", false, Kind::kLink, 1500000000},
      {"file-link", true, Kind::kFile, 1000000000},
      {"dir-link", false, Kind::kLink, 1550000000},
      {"dir-link", true, Kind::kDir, 1100000000},
      {"dangling", false, Kind::kLink, 1600000000},
      {"dangling", true, Kind::kMissed, 0},
      {"missing", false, Kind::kMissed, 0},
      {"missing", true, Kind::kMissed, 0},
      {"file/below", false, Kind::kMissed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : " itself"));
    const vand_file::Info info(dir / c.path, c.follow);
    ExpectKind(info, c.kind);
    // For a missed entry just the kind is checked, as there is no time or size to expect.
    if (c.kind != Kind::kMissed) {
      EXPECT_EQ(info.Time(), c.time);
    }
    // The size is that of "12345". It is the same through "file-link", which shows that the target
    // was measured.
    if (c.kind == Kind::kFile) {
      EXPECT_EQ(info.Size(), 5u);
    }
  }
}

// ---------------------------------------------------------------- ReadE

TEST(FileReadE, ReturnsTheWholeContent) {
  std::string large;
  // The largest product is 200002 * 7919 = 1583815838, which still fits in a 32-bit int; a much
  // longer string would need a wider type. The length is 3 * 65536 + 3395, so the content does not
  // end on a 64 KiB boundary.
  for (int i = 0; i < 200003; ++i) large.push_back(static_cast<char>((i * 7919) >> 3));
  struct Case {
    // Serves as trace text and as the file's name too, so it must not contain a slash.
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
    // The sizes are compared on their own and the contents through EXPECT_TRUE, so that a mismatch
    // does not print up to 200003 bytes of binary data.
    EXPECT_EQ(got.size(), c.content.size());
    EXPECT_TRUE(got == c.content);
  }
}

// A missing file and a directory both have to end in an Error, not in an empty string that would
// look like an empty file.
TEST(FileReadE, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  MakeDirs(dir / "sub");
  for (const char* name : {"missing", "sub"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    // Caught by hand instead of with EXPECT_THROW, because the message is examined as well: it has
    // to name the path that was asked for.
    try {
      vand_file::ReadE(path);
      ADD_FAILURE() << "no error";
    } catch (const vand_error::Error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

// Opening a FIFO for reading normally waits until someone opens it for writing. ReadE has to get
// past the open, find that this is no regular file and throw. A hang would show as 142, not as
// kThrewError.
TEST(FileReadE, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // In a child with a watchdog: a blocking open would wait for a writer forever.
  EXPECT_EQ(RunInChild([&] { vand_file::ReadE(fifo); }), kThrewError);
}

TEST(FileReadE, FailsOnAFileTheUserMayNotRead) {
  TempDir dir;
  OpenToOthers(dir);
  const std::string path = dir / "secret";
  // Owned by root and 0600 when we are root; without root, 0000 binds the owner.
  WriteFile(path, "secret", 0600);
  // chmod sets the bits exactly, whatever the umask did when the file was created. Root is not
  // bound by permission bits, hence the two variants: as root, the child becomes another user whom
  // 0600 shuts out; otherwise the child is still the owner, whom 0000 shuts out.
  ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
  EXPECT_EQ(RunInChild([&] { vand_file::ReadE(path); }, /*unprivileged=*/true), kThrewError);
}

// ---------------------------------------------------------------- Write

TEST(FileWrite, CreatesTheFileWithTheContentAndMode) {
  // With the umask 0277, a file that is merely created with 0644 ends up as 0644 & ~0277 = 0400.
  // The modes below can therefore come out right only if Write sets them explicitly after creating
  // the file.
  TempDir dir;
  // A strict umask: the mode asked for must be what the file gets.
  ScopedUmask umask(0277);
  // The 0444 case also shows that the content can still be written although the final mode denies
  // writing to the owner.
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
  } const cases[] = {
      {"read-only", "abc", 0444},
      {"default", "line\n", vand_file::WriteOptions{}.mode},
      {"private", AllBytes(), 0600},
      {"executable", "#!/bin/sh\n", 0755},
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
  EXPECT_EQ(vand_file::WriteOptions{}.mode, 0644u);
  // The names are expected in sorted order. The exact list also proves that no temporary file
  // stayed in the directory.
  EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{"default", "empty", "executable", "private", "read-only"}));
}

// Replacing has to put a new file under the name rather than truncate and rewrite the old one.
// Otherwise a reader that has the old file open could see a mixture or a half-written state.
TEST(FileWrite, ReplacesAnExistingFileByAnotherOne) {
  TempDir dir;
  const std::string path = dir / "data";
  const std::string old_content(10000, 'o');
  WriteFile(path, old_content, 0600);
  // Opened before the Write, this descriptor keeps the old file alive after its name has passed to
  // the new one.
  const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  vand_file::Write(path, "new", {.mode = 0644});

  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0644u);
  // The old file was never written to: a reader holding it still sees all of it.
  std::string seen(old_content.size() + 1, '\0');
  // The buffer is one byte longer than the old content, so 10001 bytes would come back if
  // something had been appended, and fewer than 10000 if the file had been truncated.
  const ssize_t n = ::pread(old_fd, seen.data(), seen.size(), 0);
  ::close(old_fd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(seen == old_content) << "old file now holds " << seen.size() << " bytes";
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"data"});
}

// Anything that holds the name counts as existing: a file, a directory, and also a link that leads
// nowhere. Creating through such a link would make the file "nowhere", which the comparison of the
// listings would reveal.
TEST(FileWrite, WithoutReplaceLeavesAnExistingEntryAlone) {
  TempDir dir;
  WriteFile(dir / "file", "keep", 0600);
  MakeSymlink("nowhere", dir / "dangling");
  MakeDirs(dir / "sub");
  const std::vector<std::string> before = ListNames(dir.Path());
  for (const char* name : {"file", "dangling", "sub"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(vand_file::Write(dir / name, "new", {.mode = 0644, .replace = false}), vand_error::Error);
  }
  EXPECT_EQ(ReadFile(dir / "file"), "keep");
  EXPECT_EQ(ModeOf(dir / "file"), 0600u);
  // readlink adds no terminating NUL. The array starts zeroed and its last byte is withheld from
  // the call, so the comparison below reads a proper string.
  char target[64] = {};
  EXPECT_GT(::readlink((dir / "dangling").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "nowhere");
  EXPECT_TRUE(vand_file::Info(dir / "sub", false).IsDir());
  EXPECT_EQ(ListNames(dir.Path()), before);  // no temporary file left either

  // The counterpart: with a free name the same options do create the file, so the refusals above
  // come from the existing entries and not from the option itself.
  vand_file::Write(dir / "fresh", "made", {.mode = 0640, .replace = false});
  EXPECT_EQ(ReadFile(dir / "fresh"), "made");
  EXPECT_EQ(ModeOf(dir / "fresh"), 0640u);
  EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{"dangling", "file", "fresh", "sub"}));
}

// Goes through successful and refused writes in one directory, since the temporary file has to
// disappear on both ways out.
TEST(FileWrite, LeavesNoTemporaryFileBehind) {
  TempDir dir;
  vand_file::Write(dir / "a", "1");
  vand_file::Write(dir / "a", "22");
  vand_file::Write(dir / "b", "3", {.replace = false});
  EXPECT_THROW(vand_file::Write(dir / "b", "4", {.replace = false}), vand_error::Error);
  MakeDirs(dir / "sub");
  EXPECT_THROW(vand_file::Write(dir / "sub", "5"), vand_error::Error);  // cannot replace a directory
  EXPECT_EQ(ListNames(dir.Path()), (std::vector<std::string>{"a", "b", "sub"}));
  // The new file must not be put into the directory that holds the name either.
  EXPECT_EQ(ListNames(dir / "sub"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(dir / "a"), "22");
  EXPECT_EQ(ReadFile(dir / "b"), "3");
}

// Write does not create missing parent directories, whether or not it may replace.
TEST(FileWrite, FailsWhenTheDirectoryIsMissing) {
  TempDir dir;
  EXPECT_THROW(vand_file::Write(dir / "missing/file", "x"), vand_error::Error);
  EXPECT_THROW(vand_file::Write(dir / "missing/file", "x", {.replace = false}), vand_error::Error);
  EXPECT_FALSE(PathExists(dir / "missing"));
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{});
}

// A path without a slash has no directory part to cut off. Write still needs a directory for its
// temporary file and for the final sync, and that has to be the current one.
TEST(FileWrite, APlainNameLandsInTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  vand_file::Write("plain", "here");
  EXPECT_EQ(ReadFile(dir / "plain"), "here");
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{"plain"});
}

// ---------------------------------------------------------------- RemoveFile

TEST(FileRemoveFile, RemovesOrFindsItGone) {
  // RemoveFile promises that the name is gone afterwards, so a name that was not there is a
  // success too. "file" comes twice in the list: the second time it has already been removed.
  TempDir dir;
  WriteFile(dir / "file", "x");
  WriteFile(dir / "target", "t");
  MakeSymlink("target", dir / "link");
  MakeSymlink("nowhere", dir / "dangling");
  for (const char* name : {"file", "link", "dangling", "missing", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(vand_file::RemoveFile(dir / name));
    EXPECT_FALSE(PathExists(dir / name));
  }
  EXPECT_EQ(ReadFile(dir / "target"), "t");  // a link goes, not what it points to
}

// RemoveFile is for files and links; even an empty directory has to be refused and left in place.
TEST(FileRemoveFile, RefusesADirectory) {
  TempDir dir;
  MakeDirs(dir / "sub");
  EXPECT_THROW(vand_file::RemoveFile(dir / "sub"), vand_error::Error);
  EXPECT_TRUE(vand_file::Info(dir / "sub", false).IsDir());
}

// Removing a name needs write permission on the directory, not on the file. 0555 still allows the
// child to search "locked", so it is the removal itself that is refused and not the way to the
// file.
TEST(FileRemoveFile, FailsInADirectoryTheUserMayNotWrite) {
  TempDir dir;
  OpenToOthers(dir);
  const std::string path = dir / "locked/file";
  WriteFile(path, "stays");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
  EXPECT_EQ(RunInChild([&] { vand_file::RemoveFile(path); }, /*unprivileged=*/true), kThrewError);
  EXPECT_EQ(ReadFile(path), "stays");
}

// ---------------------------------------------------------------- Dir

// The names `Dir` lists in `path`, sorted.
std::vector<std::string> DirNames(const std::string& path) {
  std::vector<std::string> names;
  vand_file::Dir d(path, kListEntries);
  while (d.Read()) names.push_back(d.Name());
  // The system returns directory entries in no particular order, so they are sorted to be
  // comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// An empty directory gives no names at all, so "." and ".." are left out while other names with a
// leading dot are listed. The listing does not descend: "sub" appears, but "inner" does not.
TEST(FileDir, ListsExactlyTheEntries) {
  TempDir dir;
  EXPECT_EQ(DirNames(dir.Path()), std::vector<std::string>{});
  WriteFile(dir / "a.stat", "a");
  WriteFile(dir / ".hidden", "h");
  WriteFile(dir / "sub/inner", "i");
  MakeSymlink("nowhere", dir / "dangling");
  EXPECT_EQ(DirNames(dir.Path()), (std::vector<std::string>{".hidden", "a.stat", "dangling", "sub"}));
}

// FullName keeps the path as the caller wrote it, including a leading "./", and adds a slash only
// if the path does not end in one. The result stays relative if the path was.
TEST(FileDir, FullNameJoinsThePathAsGivenAndTheName) {
  TempDir dir;
  WriteFile(dir / "d/e", "x");
  ScopedCwd cwd(dir.Path());
  struct Case {
    std::string path;
    std::string full;
  } const cases[] = {
      {dir / "d", dir / "d/e"},
      {dir / "d" + "/", dir / "d/e"},
      {"d", "d/e"},
      {"d/", "d/e"},
      {"./d", "./d/e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vand_file::Dir d(c.path, kListEntries);
    ASSERT_TRUE(d.Read());
    EXPECT_EQ(d.Name(), "e");
    EXPECT_EQ(d.FullName(), c.full);
    // The directory holds a single entry, so the second Read has to report the end.
    EXPECT_FALSE(d.Read());
  }
}

TEST(FileDir, ExtAndPrefixTestTheNameByteForByte) {
  TempDir dir;
  // The directory's own name has both the prefix and the extension.
  const std::string path = dir / "qorstat-d.stat";
  // The comparison is case-sensitive, includes the dot and looks at the end of the name: "xstat"
  // lacks the dot, and "x.stat.gz" has the extension ".gz" but not ".stat". "qorstat" is one
  // character shorter than the prefix, so a name shorter than what is sought has to give false.
  struct Case {
    const char* name;
    bool has_stat_ext;
    bool has_gz_ext;
    bool has_prefix;
  } const cases[] = {
      {"qorstat-1.stat", true, false, true},
      {"QORSTAT-2.STAT", false, false, false},
      {"x.stat.gz", false, true, false},
      {"x.Stat", false, false, false},
      {"xstat", false, false, false},
      {"qorstat", false, false, false},
      {"plain", false, false, false},
  };
  for (const Case& c : cases) WriteFile(path + "/" + c.name, "x");
  std::map<std::string, int> seen;
  vand_file::Dir d(path, kListEntries);
  while (d.Read()) {
    SCOPED_TRACE(d.Name());
    // Finds the expectations by name, because the order of the listing is not fixed. The end
    // pointer means that Dir returned a name the test did not create, and the assertion stops
    // before it is dereferenced.
    const Case* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.name == d.Name(); });
    ASSERT_NE(c, std::end(cases));
    ++seen[d.Name()];
    EXPECT_EQ(d.HasExt(".stat"), c->has_stat_ext);
    EXPECT_EQ(d.HasExt(".gz"), c->has_gz_ext);
    EXPECT_EQ(d.HasPrefix("qorstat-"), c->has_prefix);
    // Every name starts and ends with the empty string.
    EXPECT_TRUE(d.HasExt(""));
    EXPECT_TRUE(d.HasPrefix(""));
  }
  // Without this check, a listing that returned nothing would skip the loop and pass.
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(FileDir, InfoDescribesTheEntryItself) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  MakeDirs(dir / "sub");
  MakeSymlink("file", dir / "file-link");
  MakeSymlink("sub", dir / "dir-link");
  MakeSymlink("nowhere", dir / "dangling");
  SetMtime(dir / "file", 1200000000);
  SetMtime(dir / "file-link", 1300000000);
  // An entry that is not in the map makes at() throw below, which fails the test.
  const std::map<std::string, Kind> kinds = {
      {"file", Kind::kFile},      {"sub", Kind::kDir},      {"file-link", Kind::kLink},
      {"dir-link", Kind::kLink}, {"dangling", Kind::kLink},
  };
  std::size_t visited = 0;
  vand_file::Dir d(dir.Path(), kListEntries);
  while (d.Read()) {
    SCOPED_TRACE(d.Name());
    ++visited;
    // With kEntryItself, links are not followed: "dir-link" is a link and no directory, and
    // "file-link" has its own time, 1300000000, not the 1200000000 of its target.
    const vand_file::Info info = d.Info(kEntryItself);
    ExpectKind(info, kinds.at(d.Name()));
    if (d.Name() == "file") {
      EXPECT_EQ(info.Time(), 1200000000);
    }
    if (d.Name() == "file-link") {
      EXPECT_EQ(info.Time(), 1300000000);
    }
  }
  EXPECT_EQ(visited, kinds.size());
}

// Another process may remove an entry between Read and Info. That is an ordinary outcome and gives
// a missed Info, not an exception.
TEST(FileDir, AnEntryRemovedAfterReadIsMissed) {
  TempDir dir;
  WriteFile(dir / "gone", "x");
  vand_file::Dir d(dir.Path(), kListEntries);
  ASSERT_TRUE(d.Read());
  ASSERT_EQ(d.Name(), "gone");
  // FullName belongs to the entry read last and does not depend on that entry still being there.
  ASSERT_EQ(::unlink(d.FullName().c_str()), 0);
  ExpectKind(d.Info(kEntryItself), Kind::kMissed);
  EXPECT_FALSE(d.Read());
}

// RemoveEntry acts on the entry of the latest Read and follows the rules of RemoveFile: a
// directory is refused, an entry already gone is fine. After a refusal the listing can be
// continued.
TEST(FileDir, RemoveEntryDeletesTheCurrentFileOnly) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  MakeDirs(dir / "sub");
  vand_file::Dir d(dir.Path(), kListEntries);
  int files = 0;
  while (d.Read()) {
    SCOPED_TRACE(d.Name());
    if (d.Name() == "sub") {
      EXPECT_THROW(d.RemoveEntry(), vand_error::Error);  // a directory is not a file
      continue;
    }
    d.RemoveEntry();
    d.RemoveEntry();  // already gone counts as removed
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(PathExists(dir / "file"));
  EXPECT_TRUE(PathExists(dir / "sub"));
}

// The directory shrinks while it is being read. Each removal must not make the listing skip an
// entry or return one twice, so the test counts how often each name comes.
TEST(FileDir, RemovingEachEntryAsListedVisitsEveryOneOnce) {
  TempDir dir;
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Gives f0000.stat to f1999.stat, ten characters each, so the buffer is ample.
    std::snprintf(name, sizeof name, "f%04d.stat", i);
    WriteFile(dir / name, name);
  }
  std::map<std::string, int> seen;
  vand_file::Dir d(dir.Path(), kListEntries);
  while (d.Read()) {
    ++seen[d.Name()];
    vand_file::RemoveFile(d.FullName());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  // The size check finds skipped names, this one finds repeated names.
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{});
}

TEST(FileDir, RefusesWhatCannotBeListed) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_THROW(vand_file::Dir(dir / "missing", kListEntries), vand_error::Error);
  EXPECT_THROW(vand_file::Dir(dir / "file", kListEntries), vand_error::Error);
  // Each function accepts just its own constant. That the other function's constant is refused
  // here and below means the two have to be different values, and neither may be -1, 0, 1 or 4.
  for (const int mode : {-1, 0, 1, kEntryItself, 4}) {
    SCOPED_TRACE(mode);
    EXPECT_THROW(vand_file::Dir(dir.Path(), mode), vand_error::Error);
  }
  vand_file::Dir d(dir.Path(), kListEntries);
  ASSERT_TRUE(d.Read());
  for (const int what : {-1, 0, 1, kListEntries, 4}) {
    SCOPED_TRACE(what);
    EXPECT_THROW(d.Info(what), vand_error::Error);
  }
  // The refused calls left the Dir and its current entry as they were.
  EXPECT_TRUE(d.Info(kEntryItself).IsFile());
}

// A name that is too long or a chain of links without end cannot lead to an entry, so the answer
// is plainly false. This differs from a lack of permission, where the answer is unknown and Exists
// throws.
TEST(FileExists, PathsThatCanNameNoEntryAreAbsent) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  MakeSymlink("loop", dir / "loop");
  MakeSymlink("pong", dir / "ping");
  MakeSymlink("ping", dir / "pong");
  // Grows by two bytes at a time until it exceeds the limit: with a PATH_MAX of 4096 it stops at
  // 4098. Each component stays short, so the length of the whole path is the sole obstacle.
  std::string deep;
  while (deep.size() <= PATH_MAX) deep += "d/";
  // The limits are tested on both sides: NAME_MAX + 1 characters cannot be a name, while NAME_MAX
  // characters can and are merely absent. A looping link is there as an entry, although nothing
  // can be reached through it.
  struct Case {
    const char* name;
    std::string path;
    bool exists;
  } const cases[] = {
      {"component longer than NAME_MAX", dir / std::string(NAME_MAX + 1, 'a'), false},
      {"component longer than NAME_MAX, then more", dir / (std::string(NAME_MAX + 1, 'a') + "/x"), false},
      {"path longer than PATH_MAX", dir / deep + "file", false},
      {"through a link to itself", dir / "loop/x", false},
      {"through two links to each other", dir / "ping/x", false},
      {"a looping link itself", dir / "loop", true},
      {"longest component", dir / std::string(NAME_MAX, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with the wrong answer, so a call that throws instead of assigning cannot pass the
    // comparison by chance.
    bool exists = !c.exists;
    EXPECT_NO_THROW(exists = vand_file::Exists(c.path));
    EXPECT_EQ(exists, c.exists);
    bool inside = true;
    EXPECT_NO_THROW(inside = vand_file::IsChild(dir.Path(), c.path));
    // Holds for "loop" too: the link lies in the directory, but it cannot be resolved, and IsChild
    // judges resolved paths.
    EXPECT_FALSE(inside);
  }
}

// A move hands over the open listing together with the current entry. What remains has neither,
// and using it has to end in an Error instead of touching a descriptor it no longer owns.
TEST(FileDir, AMovedFromDirRefusesEveryOperation) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  vand_file::Dir from(dir.Path(), kListEntries);
  ASSERT_TRUE(from.Read());
  vand_file::Dir to(std::move(from));
  EXPECT_THROW(from.Read(), vand_error::Error);               // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_THROW(from.Info(kEntryItself), vand_error::Error);   // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_THROW(from.RemoveEntry(), vand_error::Error);        // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  // The refused RemoveEntry must not have removed anything on its way to the exception.
  EXPECT_TRUE(PathExists(dir / "file"));
  EXPECT_EQ(to.Name(), "file");
  EXPECT_TRUE(to.Info(kEntryItself).IsFile());
  // This Dir already has a listing of its own when it is assigned to, and has read nothing from
  // it. The RemoveEntry below can therefore hit "file" only if the current entry came over with
  // the assignment.
  vand_file::Dir assigned(dir.Path(), kListEntries);
  assigned = std::move(to);
  EXPECT_THROW(to.Info(kEntryItself), vand_error::Error);     // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_THROW(to.RemoveEntry(), vand_error::Error);          // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(PathExists(dir / "file"));
  assigned.RemoveEntry();
  EXPECT_FALSE(PathExists(dir / "file"));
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
         // Removes the result of the previous run. Without it, the second run would find the name
         // taken and test a refusal instead.
         vand_file::RemoveFile(dir / "created");
         vand_file::Write(dir / "created", "new", {.replace = false});
       }},
      {"Write refused",
       [&] { EXPECT_THROW(vand_file::Write(dir / "file", "new", {.replace = false}), vand_error::Error); }},
      {"Dir listing and removing",
       [&] {
         // Written anew in each run, because the loop below removes it.
         WriteFile(dir / "sub/entry", "x");
         vand_file::Dir d(dir / "sub", kListEntries);
         while (d.Read()) {
           EXPECT_TRUE(d.Info(kEntryItself).IsFile());
           d.RemoveEntry();
         }
       }},
      {"Dir moved and assigned",
       [&] {
         vand_file::Dir from(dir / "sub", kListEntries);
         vand_file::Dir to(std::move(from));
         // Holds an open directory at the moment of the assignment. The assignment has to close it
         // before taking over the other one, or each run would leave a descriptor open.
         vand_file::Dir assigned(dir.Path(), kListEntries);
         assigned = std::move(to);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Once first, so that whatever the process opens once for good is open.
    c.run();
    // Compares the list of open descriptors and not just their number. Ten runs also reveal a leak
    // that does not occur in each single run.
    const std::vector<std::string> before = OpenDescriptors();
    for (int i = 0; i < 10; ++i) c.run();
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// Swaps the core library's system calls for one scope.
class ScopedSystemCalls {
 public:
  // The table applies to the whole library. The destructor puts back the defaults, not the table
  // that was set before, so these scopes must not be nested.
  explicit ScopedSystemCalls(const vand_file::SystemCalls& calls) { vand_file::SetSystemCalls(calls); }
  ~ScopedSystemCalls() { vand_file::SetSystemCalls(vand_file::DefaultSystemCalls()); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
};

// A read like that of a file system that honours O_NONBLOCK for regular
// files: it fails with EAGAIN while the flag is set.
long ReadHonouringNonBlock(int fd, void* buffer, std::size_t size) {
  // Asks for the flag at each read, so clearing it on the descriptor takes effect from the next
  // read on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    errno = EAGAIN;
    return -1;
  }
  return vand_file::DefaultSystemCalls().read(fd, buffer, size);
}

// The other half of the FIFO test: the open must not wait, but the reads have to. ReadE therefore
// has to clear O_NONBLOCK before its first read; if it did not, this read would fail with EAGAIN
// and ReadE would throw.
TEST(FileReadE, ReadsBlockingOnceTheFileIsKnownToBeRegular) {
  TempDir dir;
  WriteFile(dir / "file", AllBytes());
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.read = &ReadHonouringNonBlock;
  const ScopedSystemCalls scoped(calls);
  std::string got;
  EXPECT_NO_THROW(got = vand_file::ReadE(dir / "file"));
  EXPECT_TRUE(got == AllBytes());
}

// What the publication calls of one Write do: fail with an errno, let an
// entry appear just before them, and what they saw.
struct PublishScript {
  // When set, the scripted call fails with this value without reaching the system.
  int rename_errno = 0;        // 0: the real renameat2
  int link_errno = 0;          // 0: the real link
  std::string appear{};        // gets an entry ("theirs") before the first publication call
  std::string dir{};           // listed when Write syncs a directory
  std::vector<std::string> calls{};
  std::vector<std::string> listing_at_dir_sync{};
  // Every sync and publication call in order: "sync file", "sync dir", and
  // "replace", "rename", "link" or "create", a publication of a file that
  // was not synced before it marked so.
  std::vector<std::string> events{};
  // Device and inode identify a file whatever name it has, so a file synced through its descriptor
  // can be recognised later by its path.
  std::set<std::pair<dev_t, ino_t>> synced_files{};
};
// The system calls are plain function pointers and can carry no state, so they reach the running
// test's script through this pointer. It points to a local variable of the test and has to be set
// around each Write; the scripted calls use it without checking for null.
PublishScript* script = nullptr;

// Notes the publication `call` of the file `from` in the script's events.
void NotePublication(const char* call, const char* from) {
  // Has to run before the real call, since a successful rename takes the name `from` away. A file
  // that cannot be found counts as not synced.
  struct stat st {};
  const bool synced = ::lstat(from, &st) == 0 && script->synced_files.count({st.st_dev, st.st_ino}) != 0;
  script->events.push_back(std::string(call) + (synced ? "" : " of a file not synced"));
}

// Forgets the path after the first use. When Write tries several publication calls in a row, the
// entry appears before the first and is not written again.
void AppearNow() {
  if (script->appear.empty()) return;
  WriteFile(script->appear, "theirs", 0600);
  script->appear.clear();
}

// Records the call, lets the entry appear, then fails with `fail_with` or
// makes the real call.
template <typename RealCall>
int Scripted(const char* call, int fail_with, RealCall real) {
  // The order imitates a race: the entry appears after anything Write may have checked beforehand
  // and directly before the real call. Only that call itself can still notice it.
  script->calls.emplace_back(call);
  AppearNow();
  if (fail_with != 0) {
    errno = fail_with;
    return -1;
  }
  return real();
}

// The replacing rename is noted in the events but not in `calls`, and it neither fails nor lets an
// entry appear.
int ScriptedReplace(const char* from, const char* to) {
  NotePublication("replace", from);
  return vand_file::DefaultSystemCalls().rename(from, to);
}

// Notes the publication first, because Scripted may carry out the real rename, after which `from`
// is gone.
int ScriptedRename(const char* from, const char* to) {
  NotePublication("rename", from);
  return Scripted("rename", script->rename_errno,
                  [&] { return vand_file::DefaultSystemCalls().rename_noreplace(from, to); });
}

int ScriptedLink(const char* from, const char* to) {
  NotePublication("link", from);
  return Scripted("link", script->link_errno, [&] { return vand_file::DefaultSystemCalls().link(from, to); });
}

// Has no source file that could have been synced, so it is noted by its bare name. What is written
// into the new file is synced afterwards.
int ScriptedCreate(const char* path, unsigned mode) {
  script->events.emplace_back("create");
  return Scripted("create", 0, [&] { return vand_file::DefaultSystemCalls().create_exclusive(path, mode); });
}

int ScriptedSync(int fd) {
  struct stat st {};
  // The same system call serves files and directories, so the descriptor's type decides what is
  // noted.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Taken before the real sync, this shows which names the directory holds at the moment it is
    // made durable. A temporary name still there would be seen.
    script->listing_at_dir_sync = ListNames(script->dir);
    script->events.emplace_back("sync dir");
  } else {
    script->synced_files.insert({st.st_dev, st.st_ino});
    script->events.emplace_back("sync file");
  }
  return vand_file::DefaultSystemCalls().sync(fd);
}

// Without replace there are three ways to publish, tried in turn: rename with RENAME_NOREPLACE, a
// hard link, and exclusive creation of the target. The next one is tried when the file system
// lacks the previous one. Each has to refuse a name that is already taken, and a different kind of
// failure has to end the Write.
TEST(FileWrite, WithoutReplacePublishesOnEachPathAndNeverClobbers) {
  using Calls = std::vector<std::string>;
  // The errno decides: EINVAL or ENOSYS from the rename and EPERM from the link lead on to the
  // next way, while EACCES and EMLINK are final. An errno of 0 makes the real call, so the first
  // case needs a temporary directory whose file system supports RENAME_NOREPLACE.
  struct Case {
    const char* name;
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
  // Also puts the exclusive creation to the test: its file has to reach mode 0444 although the
  // umask takes away the bits of group and others.
  ScopedUmask umask(0277);
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.rename_noreplace = &ScriptedRename;
  calls.link = &ScriptedLink;
  calls.create_exclusive = &ScriptedCreate;
  calls.sync = &ScriptedSync;
  const ScopedSystemCalls scoped(calls);
  for (const Case& c : cases) {
    // The same calls are expected in both rounds. An entry that is in the way makes the last of
    // them fail, and Write must not answer that by trying another way.
    for (const bool appears : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (appears ? ", an entry appears meanwhile" : ""));
      TempDir dir;
      const std::string path = dir / "machine-id";
      PublishScript run{.rename_errno = c.rename_errno, .link_errno = c.link_errno,
                        .appear = appears ? path : "", .dir = dir.Path()};
      script = &run;
      const auto write = [&] { vand_file::Write(path, "0123456789abcdef", {.mode = 0444, .replace = false}); };
      if (appears || c.fails) {
        EXPECT_THROW(write(), vand_error::Error);
      } else {
        EXPECT_NO_THROW(write());
      }
      // Cleared before `run` goes out of scope at the end of this round.
      script = nullptr;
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
      // The directory is empty only if publishing failed and nothing appeared. In the other cases
      // it holds the one name, either Write's own file or the entry that appeared, and no
      // temporary file.
      EXPECT_EQ(ListNames(dir.Path()), c.fails && !appears ? Calls{} : Calls{"machine-id"});
    }
  }
}

// If a file were published first and synced later, a crash in between could leave the name with
// incomplete content. The directory is synced last, because the new name is recorded there.
TEST(FileWrite, SyncsTheFileBeforePublishingIt) {
  using Events = std::vector<std::string>;
  struct Case {
    const char* name;
    bool replace;
    int rename_errno;
    int link_errno;
    // After "create" a second "sync file" is due: the target is then a new file with content of
    // its own, and the sync of the temporary file does not cover it.
    Events events;
  } const cases[] = {
      {"replacing", true, 0, 0, {"sync file", "replace", "sync dir"}},
      {"renamed with RENAME_NOREPLACE", false, 0, 0, {"sync file", "rename", "sync dir"}},
      {"no RENAME_NOREPLACE: linked", false, EINVAL, 0, {"sync file", "rename", "link", "sync dir"}},
      {"no hard links either: created exclusively", false, EINVAL, EPERM,
       {"sync file", "rename", "link", "create", "sync file", "sync dir"}},
  };
  vand_file::SystemCalls calls = vand_file::DefaultSystemCalls();
  calls.rename = &ScriptedReplace;
  calls.rename_noreplace = &ScriptedRename;
  calls.link = &ScriptedLink;
  calls.create_exclusive = &ScriptedCreate;
  calls.sync = &ScriptedSync;
  const ScopedSystemCalls scoped(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "data";
    // Gives the replacing case something to replace; the other cases need the name to be free.
    if (c.replace) WriteFile(path, "old");
    PublishScript run{.rename_errno = c.rename_errno, .link_errno = c.link_errno, .dir = dir.Path()};
    script = &run;
    EXPECT_NO_THROW(vand_file::Write(path, "durable", {.replace = c.replace}));
    script = nullptr;
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(ReadFile(path), "durable");
    EXPECT_EQ(ListNames(dir.Path()), Events{"data"});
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
  const char* call;
  // Counts from 1, and counts just the calls named in `call`.
  int nth;
  Lacks lacks;
  // Goes on counting after the failure, so the test can tell whether the call was made again.
  int seen = 0;
};
// Used like `script`: set to a local variable around a single Write and dereferenced without a
// check.
FailScript* failing = nullptr;

bool FailsNow(const char* call) {
  // The counter moves only if the name matches, because the comparison comes first. With "sync"
  // and nth 2, the first sync passes with seen = 1, the second fails with EIO, and a third would
  // pass again.
  if (std::strcmp(call, failing->call) != 0 || ++failing->seen != failing->nth) return false;
  errno = EIO;
  return true;
}

// Fails before the real call, so no temporary file comes into being. Most of the functions below
// work the same way: a failing call has no effect of its own.
int FailingCreateTemp(char* pattern) {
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
  // The decision is made first, but the descriptor is closed in any case. The real close may
  // change errno, which is why EIO is set again afterwards.
  const bool fails = FailsNow("close");
  const int rc = vand_file::DefaultSystemCalls().close(fd);
  if (!fails) return rc;
  errno = EIO;
  return -1;
}
int FailingRename(const char* from, const char* to) {
  return FailsNow("rename") ? -1 : vand_file::DefaultSystemCalls().rename(from, to);
}
int FailingRenameNoReplace(const char* from, const char* to) {
  // A missing feature is answered before FailsNow and is not counted, so `seen` covers just the
  // calls that the file system would support.
  if (failing->lacks != Lacks::kNothing) {
    errno = EINVAL;
    return -1;
  }
  return FailsNow("rename_noreplace") ? -1 : vand_file::DefaultSystemCalls().rename_noreplace(from, to);
}
int FailingLink(const char* from, const char* to) {
  // With kRenameNoReplace alone, links still work and the call goes on to FailsNow.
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

// Lets each step of Write fail once and checks the message, the open descriptors and the
// directory. Up to the publication nothing may remain; after it, the complete file stays even
// though Write throws.
TEST(FileWrite, AFailingStepThrowsAndLeavesNothingHalfDone) {
  struct Case {
    const char* call;
    int nth;
    Lacks lacks;
    // TEMP stands without a closing quote, because the end of the temporary file's name is
    // different each time.
    const char* error;  // the start of the message after "cannot ", TEMP for the temporary file's path
    bool replace;
    // Which step the nth sync is depends on the way taken. Normally the first is the temporary
    // file and the second the directory. With exclusive creation the second is the target itself
    // and the directory comes third, so a failing second sync counts as published in one case and
    // not in the other.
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
  // Starts empty instead of from the defaults, so each call has to be assigned below before Write
  // may use it.
  vand_file::SystemCalls calls{};
  calls.create_temp = &FailingCreateTemp;
  calls.write = &FailingWrite;
  calls.set_mode = &FailingSetMode;
  calls.sync = &FailingSync;
  calls.close = &FailingClose;
  calls.rename = &FailingRename;
  calls.rename_noreplace = &FailingRenameNoReplace;
  calls.link = &FailingLink;
  // Stays real, so that nothing keeps Write from deleting its temporary file or a half-written
  // target after the failure.
  calls.remove = vand_file::DefaultSystemCalls().remove;
  calls.create_exclusive = &FailingCreateExclusive;
  calls.open_dir = &FailingOpenDir;
  calls.read = vand_file::DefaultSystemCalls().read;
  const ScopedSystemCalls scoped(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " #" << c.nth << (c.replace ? ", replacing" : ", not replacing")
                                    << (c.lacks == Lacks::kNothing           ? ""
                                        : c.lacks == Lacks::kRenameNoReplace ? ", without RENAME_NOREPLACE"
                                                                             : ", without RENAME_NOREPLACE and hard links"));
    TempDir dir;
    const std::string path = dir / "data";
    // Builds the expected start of the message: "write 'TEMP" becomes "cannot write '", followed
    // by the directory's path and "/.vand-write.".
    std::string error = std::string("cannot ") + c.error;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"DIR", dir.Path()}, {"TEMP", dir / ".vand-write."},
                                      {"PATH", path}}) {
      const std::size_t at = error.find(name);
      if (at != std::string::npos) error.replace(at, name.size(), value);
    }
    // Taken when the directory exists and before the Write, so that the difference is due to Write
    // alone.
    const std::vector<std::string> before = OpenDescriptors();
    FailScript run{.call = c.call, .nth = c.nth, .lacks = c.lacks};
    failing = &run;
    try {
      vand_file::Write(path, "content", {.mode = 0600, .replace = c.replace});
      ADD_FAILURE() << "no error";
    } catch (const vand_error::Error& e) {
      // rfind with position 0 looks at the start of the message only and gives 0 exactly if the
      // message begins with `error`. The rest, such as the reason, is left open.
      EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
    }
    failing = nullptr;
    // A smaller number means that the failure was not reached and the case tested nothing. A
    // larger one means that Write made the call again after it failed, which for close could hit a
    // descriptor that has been reused.
    EXPECT_EQ(run.seen, c.nth) << "the call was not made that often";
    EXPECT_EQ(OpenDescriptors(), before);
    // An empty list also rules out a target that was created exclusively and then not completed.
    EXPECT_EQ(ListNames(dir.Path()), c.published ? std::vector<std::string>{"data"} : std::vector<std::string>{});
    if (c.published) {
      EXPECT_EQ(ReadFile(path), "content");
    }
  }
}

}  // namespace
}  // namespace qorstat_test
