// Fuzz target: vand_file::IsChild.
//
// A small tree is made once in a fresh temporary directory, which becomes the
// working directory:
//
//   root/stat/            the directory asked about
//   root/stat/a/          root/stat/a/b/   root/stat/a/f (file)
//   root/stat/b           a file
//   root/stat/link    ->  ../outside       (inside, pointing outside)
//   root/stat/a/link  ->  ../b             (inside, pointing inside)
//   root/stat/a/dir   ->  b                (a directory inside)
//   root/stat/self    ->  .                (the stat dir itself)
//   root/stat/up      ->  ../..            (the temporary directory)
//   root/stat/abs     ->  <absolute path of root/stat/a>
//   root/stat/loop    ->  loop             (a loop of one link)
//   root/stat/ping    ->  pong, pong -> ping (a loop of two)
//   root/stat/dangling -> nowhere
//   root/outside/  root/outside/a/  root/outside/f
//   root/statx/    root/statx/a     (a name that extends "stat")
//   root/statlink ->  stat
//
// Each input becomes a relative (or absolute) path made of components such as
// "..", ".", "a", "link" and empty ones (repeated slashes). The path is
// resolved by this file's own resolver, which follows the kernel's rules
// (every component must exist; one followed by a slash must be a directory;
// at most 40 symbolic links). IsChild("root/stat", path) must be true exactly
// when the path resolves to a location strictly inside root/stat.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vand/file.h"

namespace {

void Check(bool ok, const char* what, const std::string& path) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_is_child: check failed for path '%s': %s\n", path.c_str(), what);
  std::abort();
}

void Fail(const char* what, const std::string& object) {
  std::fprintf(stderr, "fuzz_is_child: cannot %s '%s': %s\n", what, object.c_str(), std::strerror(errno));
  std::abort();
}

// The absolute, canonical path of the temporary directory.
std::string g_top;

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) Fail("create directory", path);
}

void MakeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) Fail("create file", path);
  std::fputs("x\n", file);
  if (std::fclose(file) != 0) Fail("close file", path);
}

void MakeLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) Fail("create link", path);
}

// One step of a path: a name, and whether a slash follows it, in which case
// the name must lead to a directory.
struct Step {
  std::string name;
  bool dir_needed;
};

// Appends the components of `path` to the front of `todo`; the last one
// needs a directory when `last_dir_needed` does. Empty components ("a//b")
// are dropped: repeated slashes act as one.
void PushFront(std::deque<Step>& todo, const std::string& path, bool last_dir_needed) {
  std::vector<Step> steps;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) steps.push_back({path.substr(begin, end - begin), end < path.size()});
    begin = end + 1;
  }
  // A trailing slash makes the last name need a directory, as does a link
  // that stood for a name followed by a slash.
  if (!steps.empty() && last_dir_needed) steps.back().dir_needed = true;
  todo.insert(todo.begin(), steps.begin(), steps.end());
}

std::string Join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

// What the resolver found.
struct Resolved {
  enum class Kind { kPath, kNone, kDenied } kind;
  std::string path;  // for kPath: the canonical absolute path
};

// Resolves `path`: kNone when it does not resolve (a missing component, a
// non-directory followed by a slash, a loop); kDenied when a component cannot
// be looked at (a directory outside the tree that may not be searched).
Resolved Resolve(const std::string& path) {
  const auto none = [] { return Resolved{Resolved::Kind::kNone, {}}; };
  if (path.empty()) return none();
  std::vector<std::string> done;  // the components resolved so far
  std::deque<Step> todo;
  PushFront(todo, path, false);
  if (path[0] != '/') PushFront(todo, g_top, true);
  int links = 0;
  while (!todo.empty()) {
    const Step step = todo.front();
    todo.pop_front();
    if (step.name == ".") continue;
    if (step.name == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(step.name);
    const std::string here = Join(done);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return none();
      return {Resolved::Kind::kDenied, {}};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return none();
      char target[PATH_MAX];
      const ssize_t n = ::readlink(here.c_str(), target, sizeof target - 1);
      if (n < 0) Fail("read link", here);
      target[n] = '\0';
      done.pop_back();
      if (target[0] == '/') done.clear();
      PushFront(todo, target, step.dir_needed || !todo.empty());
      continue;
    }
    if ((step.dir_needed || !todo.empty()) && !S_ISDIR(st.st_mode)) return none();
  }
  return {Resolved::Kind::kPath, Join(done)};
}

constexpr const char* kNames[] = {"..",   ".",    "a",        "b",        "link",    "loop",    "self", "up",
                                  "abs",  "dir",  "stat",     "statx",    "root",    "outside", "f",    "",
                                  "ping", "pong", "dangling", "statlink", "nowhere", "a",       "..",   "b"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr std::size_t kMaxSteps = 30;

// Builds the path an input stands for: the first byte chooses a start, each
// further byte a component (its high bit: a doubled slash before it); bit 6
// of the last byte adds a trailing slash.
std::string BuildPath(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const std::string starts[] = {
      "", "root/", "root/stat/", "./root//stat/", g_top + "/root/stat/", "root/statx/", "root/statlink/", g_top + "/"};
  std::string path = starts[data[0] % (sizeof starts / sizeof starts[0])];
  const std::size_t steps = size - 1 < kMaxSteps ? size - 1 : kMaxSteps;
  for (std::size_t i = 1; i <= steps; ++i) {
    if (i > 1 || (!path.empty() && path.back() != '/')) path += (data[i] & 0x80) != 0 ? "//" : "/";
    path += kNames[(data[i] & 0x7F) % kNameCount];
  }
  if (steps > 0 && (data[steps] & 0x40) != 0) path += "/";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  std::string top = base + "/fuzz_is_child.XXXXXX";
  if (::mkdtemp(top.data()) == nullptr) Fail("create a temporary directory in", base);
  if (::chdir(top.c_str()) != 0) Fail("enter", top);
  std::vector<char> cwd(PATH_MAX);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) Fail("find the working directory", top);
  g_top = cwd.data();

  MakeDir("root");
  MakeDir("root/stat");
  MakeDir("root/stat/a");
  MakeDir("root/stat/a/b");
  MakeFile("root/stat/a/f");
  MakeFile("root/stat/b");
  MakeLink("../outside", "root/stat/link");
  MakeLink("../b", "root/stat/a/link");
  MakeLink("b", "root/stat/a/dir");
  MakeLink(".", "root/stat/self");
  MakeLink("../..", "root/stat/up");
  MakeLink(g_top + "/root/stat/a", "root/stat/abs");
  MakeLink("loop", "root/stat/loop");
  MakeLink("pong", "root/stat/ping");
  MakeLink("ping", "root/stat/pong");
  MakeLink("nowhere", "root/stat/dangling");
  MakeDir("root/outside");
  MakeDir("root/outside/a");
  MakeFile("root/outside/f");
  MakeDir("root/statx");
  MakeFile("root/statx/a");
  MakeLink("stat", "root/statlink");

  // A crash leaves the tree behind; a clean end removes it.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_top, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = BuildPath(data, size);
  const std::string stat_dir = g_top + "/root/stat";

  const Resolved resolved = Resolve(path);

  bool child = false;
  try {
    child = vand_file::IsChild("root/stat", path);
  } catch (const std::exception& e) {
    // A failure to look at a component is an error, not an answer; it is
    // only expected where the resolver met one too.
    if (resolved.kind == Resolved::Kind::kDenied) return 0;
    std::fprintf(stderr, "fuzz_is_child: IsChild threw for '%s': %s\n", path.c_str(), e.what());
    std::abort();
  }
  if (resolved.kind == Resolved::Kind::kDenied) return 0;

  const bool inside = resolved.kind == Resolved::Kind::kPath && resolved.path.size() > stat_dir.size() + 1 &&
                      resolved.path.compare(0, stat_dir.size() + 1, stat_dir + "/") == 0;
  if (resolved.kind == Resolved::Kind::kNone) {
    Check(!child, "a path that does not resolve is not a child", path);
  } else if (!inside) {
    Check(!child, "a path that resolves outside the directory, or to it, is not a child", path);
  } else {
    Check(child, "a path that resolves strictly inside the directory is a child", path);
  }
  return 0;
}
