// The core library's path queries and directory listings (Exists, IsChild,
// Info, Dir), on real files in a temporary directory of each test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"
#include "temp_dir.h"
#include "vand/error.h"
#include "vand/file.h"

namespace qorstat_test {
namespace {

using vand_file::kEntryItself;
using vand_file::kListEntries;

// ---------------------------------------------------------------- Exists

TEST(FileExists, TellsWhetherAnEntryIsThere) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  MakeDirs(dir / "sub");
  // Nothing named `nowhere` is created, so the `true` expected for `dangling` can only come from
  // looking at the link and not at its target.
  MakeSymlink("nowhere", dir / "dangling");
  // `nodir/file` has no parent directory, which counts as a plain absence and not as an error.
  struct Case {
    const char* path;
    bool exists;
  } const cases[] = {
      {"file", true},     {"sub", true},         {"dangling", true},  // the link itself is there
      {"missing", false}, {"nodir/file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vand_file::Exists(dir / c.path), c.exists);
  }
}

TEST(FileExists, ThrowsWhenTheParentMayNotBeSearched) {
  TempDir dir;
  OpenToOthers(dir.Path());
  WriteFile(dir / "locked/file", "x");
  // Mode 0 takes away search permission, so the lookup of `file` is refused and can't tell whether
  // the entry is there. `Exists` has to throw here, since answering `false` would pass off an
  // unknown as an absence.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  const std::string path = dir / "locked/file";
  // The superuser isn't bound by mode bits, so the query runs in an unprivileged child; run as
  // root it would simply find the file.
  EXPECT_EQ(OutcomeInChild([&] { vand_file::Exists(path); }, /*unprivileged=*/true), kThrewError);
}

TEST(FileExists, PathsThatCanNameNoEntryAreAbsent) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // Resolving any of these three links never ends, so the system gives up with ELOOP. The links
  // are still entries in their directory, hence `true` for `loop` itself but `false` for `loop/x`.
  MakeSymlink("loop", dir / "loop");
  MakeSymlink("pong", dir / "ping");
  MakeSymlink("ping", dir / "pong");
  // Grows two characters at a time until it is past the limit: with a PATH_MAX of 4096 the loop
  // stops at 4098. Each component is a single letter, so only the total length is at fault.
  std::string deep;
  while (deep.size() <= PATH_MAX) deep += "d/";
  // The last row is the boundary: a name of exactly NAME_MAX characters is legal and merely
  // absent, while one character more is refused by the system. Both must give the same answer.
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
    // Starts as the wrong answer, so that a call that throws can't leave behind a value that
    // passes the next check.
    bool exists = !c.exists;
    EXPECT_NO_THROW(exists = vand_file::Exists(c.path));
    EXPECT_EQ(exists, c.exists);
    // None of these paths resolves to an existing entry, so none is a child. That includes the
    // looping link, which `Exists` reports as present.
    bool inside = true;
    EXPECT_NO_THROW(inside = vand_file::IsChild(dir.Path(), c.path));
    EXPECT_FALSE(inside);
  }
}

// ---------------------------------------------------------------- IsChild

TEST(FileIsChild, ComparesResolvedPathsByWholeComponents) {
  TempDir dir;
  WriteFile(dir / "var/qorstat/a.stat", "a");
  WriteFile(dir / "var/qorstat/sub/b.stat", "b");
  WriteFile(dir / "var/qorstatX/a.stat", "x");
  WriteFile(dir / "outside/o.stat", "o");
  // A relative target is resolved from the directory that holds the link, so `../../` climbs from
  // `var/qorstat` to the temporary directory.
  MakeSymlink("../../outside/o.stat", dir / "var/qorstat/out-link");
  MakeSymlink(dir / "outside/o.stat", dir / "var/qorstat/out-abs-link");
  MakeSymlink("../../outside", dir / "var/qorstat/dir-out");
  MakeSymlink("sub/b.stat", dir / "var/qorstat/in-link");
  MakeSymlink("nowhere", dir / "var/qorstat/dangling");
  // A second name for `var/qorstat`, used below once as the directory and once within the path;
  // both sides must be resolved before they are compared.
  MakeSymlink("var/qorstat", dir / "stat-link");

  // Both arguments must exist: `var/missing/a.stat` lies under `var/missing` by its text, yet the
  // answer is `false`. `var/qorstat/sub/..` resolves to the directory itself and so is not inside
  // it.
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
      {"var/missing", "var/qorstat/a.stat", false},  // a missing directory holds nothing
      {"var/missing", "outside/o.stat", false},
      {"var/qorstat/a.stat", "var/qorstat/a.stat/x", false},
  };

  // The relative forms below are resolved against the working directory, so it has to be the
  // temporary directory while they run.
  ScopedCwd cwd(dir.Path());
  const auto absolute = [&](const char* p) { return dir / p; };
  const auto relative = [](const char* p) { return std::string(p); };
  // Each of the 23 cases runs in all four forms, 92 calls in total, because the answer must not
  // depend on how either argument is spelled.
  struct Form {
    const char* name;
    std::function<std::string(const char*)> dir, path;
  } const forms[] = {
      {"absolute", absolute, absolute},
      {"relative", relative, relative},
      {"absolute dir, relative path", absolute, relative},
      {"relative dir, absolute path", relative, absolute},
  };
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

// Checks all four predicates, so that exactly one may hold: a link to a directory, for instance,
// must not report itself as a directory too.
void ExpectKind(const vand_file::Info& info, Kind kind) {
  EXPECT_EQ(info.IsMissed(), kind == Kind::kMissed);
  EXPECT_EQ(info.IsFile(), kind == Kind::kFile);
  EXPECT_EQ(info.IsDir(), kind == Kind::kDir);
  EXPECT_EQ(info.IsLink(), kind == Kind::kLink);
}

TEST(FileInfo, DescribesTheEntryOrTheLinkTarget) {
  TempDir dir;
  MakeEntriesOfEachKind(dir.Path());
  // Each entry gets a time of its own, so the time returned shows which entry was read.
  // `file-link` gives 1500000000 when read itself and 1000000000, the time of `file`, when
  // followed.
  SetMtime(dir / "file", 1000000000);
  SetMtime(dir / "sub", 1100000000);
  SetMtime(dir / "file-link", 1500000000);
  SetMtime(dir / "dir-link", 1550000000);
  SetMtime(dir / "dangling", 1600000000);

  // The time of a `kMissed` row is a filler that is never compared. `file/below` asks for an entry
  // under a regular file, which is reported as missed and not thrown as an error.
  struct Case {
    const char* path;
    bool follow;
    Kind kind;
    long time;
  } const cases[] = {
      {"file", false, Kind::kFile, 1000000000},     {"file", true, Kind::kFile, 1000000000},
      {"sub", false, Kind::kDir, 1100000000},       {"file-link", false, Kind::kLink, 1500000000},
      {"file-link", true, Kind::kFile, 1000000000}, {"dir-link", false, Kind::kLink, 1550000000},
      {"dir-link", true, Kind::kDir, 1100000000},   {"dangling", false, Kind::kLink, 1600000000},
      {"dangling", true, Kind::kMissed, 0},         {"missing", false, Kind::kMissed, 0},
      {"missing", true, Kind::kMissed, 0},          {"file/below", false, Kind::kMissed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : " itself"));
    const vand_file::Info info(dir / c.path, c.follow);
    ExpectKind(info, c.kind);
    if (c.kind != Kind::kMissed) {
      EXPECT_EQ(info.Time(), c.time);
    }
    // Size is compared for regular files only; what a directory reports depends on the file
    // system. A followed `file-link` must give the size of its target.
    if (c.kind == Kind::kFile) {
      EXPECT_EQ(info.Size(), 5u);
    }
  }
}

// ---------------------------------------------------------------- Dir

// The names `Dir` lists in `path`, sorted.
std::vector<std::string> DirNames(const std::string& path) {
  std::vector<std::string> names;
  vand_file::Dir d(path, kListEntries);
  while (d.Read()) names.push_back(d.Name());
  // The system lists entries in no set order, so they are sorted to make the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileDir, ListsExactlyTheEntries) {
  TempDir dir;
  // An empty directory gives no names, so `.` and `..` are left out of the listing.
  EXPECT_EQ(DirNames(dir.Path()), std::vector<std::string>{});
  WriteFile(dir / "a.stat", "a");
  WriteFile(dir / ".hidden", "h");
  WriteFile(dir / "sub/inner", "i");
  MakeSymlink("nowhere", dir / "dangling");
  // Hidden files and dangling links are listed, but `inner` is not: the listing doesn't descend
  // into `sub`.
  EXPECT_EQ(DirNames(dir.Path()), (std::vector<std::string>{".hidden", "a.stat", "dangling", "sub"}));
}

TEST(FileDir, FullNameJoinsThePathAsGivenAndTheName) {
  TempDir dir;
  WriteFile(dir / "d/e", "x");
  ScopedCwd cwd(dir.Path());
  // A trailing slash isn't doubled, so `d/` gives `d/e`, but the path is otherwise kept as
  // written: `./d` gives `./d/e` and a relative path stays relative.
  struct Case {
    std::string path;
    std::string full;
  } const cases[] = {
      {dir / "d", dir / "d/e"}, {dir / "d" + "/", dir / "d/e"}, {"d", "d/e"}, {"d/", "d/e"}, {"./d", "./d/e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vand_file::Dir d(c.path, kListEntries);
    ASSERT_TRUE(d.Read());
    EXPECT_EQ(d.Name(), "e");
    EXPECT_EQ(d.FullName(), c.full);
    EXPECT_FALSE(d.Read());
  }
}

TEST(FileDir, ExtAndPrefixTestTheNameByteForByte) {
  TempDir dir;
  // The directory's own name has both the prefix and the extension.
  const std::string path = dir / "qorstat-d.stat";
  // The rows sit close to a match: `xstat` lacks the dot, `qorstat` is one character short of the
  // prefix, `x.stat.gz` has `.stat` but not at its end, and two names differ from a match in
  // letter case.
  struct Case {
    const char* name;
    bool has_stat_ext;
    bool has_gz_ext;
    bool has_prefix;
  } const cases[] = {
      {"qorstat-1.stat", true, false, true}, {"QORSTAT-2.STAT", false, false, false}, {"x.stat.gz", false, true, false},
      {"x.Stat", false, false, false},       {"xstat", false, false, false},          {"qorstat", false, false, false},
      {"plain", false, false, false},
  };
  for (const Case& c : cases) WriteFile(path + "/" + c.name, "x");
  std::map<std::string, int> seen;
  vand_file::Dir d(path, kListEntries);
  while (d.Read()) {
    SCOPED_TRACE(d.Name());
    const Case* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.name == d.Name(); });
    // Stops the test at a name that isn't in the table, before `c` is dereferenced.
    ASSERT_NE(c, std::end(cases));
    ++seen[d.Name()];
    EXPECT_EQ(d.HasExt(".stat"), c->has_stat_ext);
    EXPECT_EQ(d.HasExt(".gz"), c->has_gz_ext);
    EXPECT_EQ(d.HasPrefix("qorstat-"), c->has_prefix);
    // The empty string is an extension and a prefix of every name.
    EXPECT_TRUE(d.HasExt(""));
    EXPECT_TRUE(d.HasPrefix(""));
  }
  // With the lookup above allowing only known names, an equal count means that every case was
  // listed.
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(FileDir, InfoDescribesTheEntryItself) {
  TempDir dir;
  MakeEntriesOfEachKind(dir.Path());
  SetMtime(dir / "file", 1200000000);
  SetMtime(dir / "file-link", 1300000000);
  const std::map<std::string, Kind> kinds = {
      {"file", Kind::kFile},     {"sub", Kind::kDir},       {"file-link", Kind::kLink},
      {"dir-link", Kind::kLink}, {"dangling", Kind::kLink},
  };
  std::size_t visited = 0;
  vand_file::Dir d(dir.Path(), kListEntries);
  while (d.Read()) {
    SCOPED_TRACE(d.Name());
    ++visited;
    // Reads the link and not its target: `file-link` must give 1300000000, although the file it
    // points to has 1200000000.
    const vand_file::Info info = d.Info(kEntryItself);
    // `at` throws for a name that isn't in the map, so an unexpected entry fails the test.
    ExpectKind(info, kinds.at(d.Name()));
    if (d.Name() == "file") {
      EXPECT_EQ(info.Time(), 1200000000);
    }
    if (d.Name() == "file-link") {
      EXPECT_EQ(info.Time(), 1300000000);
    }
  }
  // Without this count, a listing that returned nothing would pass.
  EXPECT_EQ(visited, kinds.size());
}

TEST(FileDir, AnEntryRemovedAfterReadIsMissed) {
  TempDir dir;
  WriteFile(dir / "gone", "x");
  vand_file::Dir d(dir.Path(), kListEntries);
  ASSERT_TRUE(d.Read());
  ASSERT_EQ(d.Name(), "gone");
  ASSERT_EQ(::unlink(d.FullName().c_str()), 0);
  // `Info` looks at the file system when it is called, so it sees the removal that came after
  // `Read`, and reports it as missed instead of throwing.
  ExpectKind(d.Info(kEntryItself), Kind::kMissed);
  EXPECT_FALSE(d.Read());
}

// Makes `path` three days old, then waits for the kernel's clock to tick, so
// that a change made after it is seen in the file's times.
void MakeStale(const std::string& path) {
  // The two elements are the access and the modification time, both set to 259200 seconds ago.
  const struct timespec old[2] = {{::time(nullptr) - 3 * 86400, 0}, {::time(nullptr) - 3 * 86400, 0}};
  // This call can't set the inode change time, which becomes the present moment. File times
  // advance in steps of the kernel's tick, so without the pause below a rewrite within the same
  // tick could leave that time equal.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ::usleep(20000);
}

TEST(FileDir, RemovesTheCurrentFileOnlyWhileItIsTheFileLookedAt) {
  // Between the look (Info), the take and the removal, the entry is
  // rewritten, replaced, removed or held by a run: only the file looked at,
  // unchanged, is removed; an entry gone counts as removed.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> after_look;  // between Info and TakeEntry
    std::function<void(const std::string& path)> after_take;  // between TakeEntry and RemoveEntry
    // The expected result of `TakeEntry`.
    bool taken;
    // The expected result of `RemoveEntry`; not compared when the take fails, as the loop then
    // moves on.
    bool removed;
    // Whether a file named `old.stat` is there at the end, be it the first one or its replacement.
    bool stays;
  };
  // Declared outside the callbacks, so that the hold taken by the "held by a run" case lasts
  // beyond its callback and is still in force when `TakeEntry` is called.
  std::optional<vand_file::HeldEntry> run_entry;
  std::optional<vand_file::HeldFile> run_file;
  const auto nothing = [](const std::string&) {};
  // A change after the look doesn't stop the take; it is `RemoveEntry` that then returns `false`.
  // The replacement file has the same one-byte content as the first, so neither size nor content
  // can tell them apart.
  const Case cases[] = {
      {"unchanged", nothing, nothing, true, true, false},
      {"rewritten in place after the look", [](const std::string& path) { WriteFile(path, "new content"); }, nothing,
       true, false, true},
      {"replaced by a new file after the look",
       [](const std::string& path) {
         std::filesystem::remove(path);
         WriteFile(path, "x");
       },
       nothing, true, false, true},
      {"held by a run",
       [&](const std::string& path) {
         run_entry.emplace(std::filesystem::path(path).parent_path().string(), path);
         run_file.emplace(run_entry->Take());
         ASSERT_EQ(run_file->GetState(), vand_file::HeldFile::State::kHeld);
       },
       nothing, false, false, true},
      {"rewritten after the take", nothing, [](const std::string& path) { WriteFile(path, "new content"); }, true,
       false, true},
      {"removed after the take", nothing, [](const std::string& path) { std::filesystem::remove(path); }, true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "old.stat", "x");
    MakeDirs(dir / "sub");
    // Must come before the listing and its `Info`: ageing the file later would itself be a change
    // since the look.
    MakeStale(dir / "old.stat");
    const vand_file::HeldEntry held(dir.Path());
    vand_file::Dir d(held, kListEntries);
    while (d.Read()) {
      // `sub` is never looked at, so `TakeEntry` returns `false` and `RemoveEntry` throws. The
      // look counts for the current entry only.
      if (d.Name() != "old.stat") {
        EXPECT_FALSE(d.TakeEntry()) << "no Info, nothing taken";
        EXPECT_THROW(d.RemoveEntry(), vand_error::Error);
        continue;
      }
      // The order is `Info`, `TakeEntry`, `RemoveEntry`: this call is the look that the removal is
      // later judged against.
      ASSERT_TRUE(d.Info(kEntryItself).IsFile());
      c.after_look(dir / "old.stat");
      const bool taken = d.TakeEntry();
      EXPECT_EQ(taken, c.taken);
      if (!taken) continue;
      c.after_take(dir / "old.stat");
      EXPECT_EQ(d.RemoveEntry(), c.removed);
    }
    // Releases the hold in the reverse order of its making, before the temporary directory of this
    // round goes away.
    run_file.reset();
    run_entry.reset();
    EXPECT_EQ(PathExists(dir / "old.stat"), c.stays);
    EXPECT_TRUE(PathExists(dir / "sub"));
  }
}

TEST(FileDir, RemovingEachEntryAsListedVisitsEveryOneOnce) {
  TempDir dir;
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Four padded digits keep the names distinct and of equal length, from `f0000.stat` to
    // `f1999.stat`; with the terminator each takes 11 of the 32 bytes.
    std::snprintf(name, sizeof name, "f%04d.stat", i);
    WriteFile(dir / name, name);
  }
  std::map<std::string, int> seen;
  vand_file::Dir d(dir.Path(), kListEntries);
  while (d.Read()) {
    ++seen[d.Name()];
    // Removing entries from a directory that is still being listed must neither skip nor repeat
    // the others. A skipped name would make `seen` too small, a repeated one would raise its count
    // above 1.
    vand_file::RemoveFile(d.FullName());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(ListNames(dir.Path()), std::vector<std::string>{});
}

TEST(FileDir, RefusesWhatCannotBeListed) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // Both failures come from the constructor, so no `Dir` exists for a path that is missing or
  // isn't a directory.
  EXPECT_THROW(vand_file::Dir(dir / "missing", kListEntries), vand_error::Error);
  EXPECT_THROW(vand_file::Dir(dir / "file", kListEntries), vand_error::Error);
  // The constants are not interchangeable: `kEntryItself` is valid for `Info` but refused here,
  // and `kListEntries` is refused by `Info` below.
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
  // A refused argument leaves the `Dir` on its current entry, which can still be queried.
  EXPECT_TRUE(d.Info(kEntryItself).IsFile());
}

TEST(FileDir, AMovedFromDirRefusesEveryOperation) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  vand_file::Dir from(dir.Path(), kListEntries);
  ASSERT_TRUE(from.Read());
  // The current entry moves along with the listing: `to` answers for `file` below without a `Read`
  // of its own.
  vand_file::Dir to(std::move(from));
  // Using the moved-from Dir is the point here.
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_THROW(from.Read(), vand_error::Error);
  EXPECT_THROW(from.Info(kEntryItself), vand_error::Error);
  // Throws here, whereas a live `Dir` whose entry hasn't been looked at returns `false`.
  EXPECT_THROW(from.TakeEntry(), vand_error::Error);
  EXPECT_THROW(from.RemoveEntry(), vand_error::Error);
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(PathExists(dir / "file"));
  EXPECT_EQ(to.Name(), "file");
  // Besides checking the entry, this is the look that the later `TakeEntry` depends on.
  EXPECT_TRUE(to.Info(kEntryItself).IsFile());
  // Has a listing of its own that hasn't been read yet; the assignment replaces it with the
  // position of `to`.
  vand_file::Dir assigned(dir.Path(), kListEntries);
  assigned = std::move(to);
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_THROW(to.Info(kEntryItself), vand_error::Error);
  EXPECT_THROW(to.RemoveEntry(), vand_error::Error);
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(PathExists(dir / "file"));
  // No `Info` was called on `assigned`, so the take succeeds only because the look made through
  // `to` was moved with the rest.
  ASSERT_TRUE(assigned.TakeEntry());
  assigned.RemoveEntry();
  EXPECT_FALSE(PathExists(dir / "file"));
}

}  // namespace
}  // namespace qorstat_test
