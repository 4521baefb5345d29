// Running programs from the tests.
//
// Run() starts argv (no shell; argv[0] is looked up in PATH when it has no
// slash), feeds it stdin_data, captures stdout and stderr separately and waits
// for it. The child runs in cwd (when set) with the given variables added to
// or overriding the environment, in a process group of its own, with one of
// its standard descriptors closed when asked. With
// unprivileged set it runs without root's rights over files: when IsRoot(), as
// the user nobody without supplementary groups; as root that cannot become
// nobody (root of a user namespace of its own, as under netns_run.sh for a
// caller who is not root), as that root without any capability, also for
// the programs it executes; otherwise as the caller. A child still running after
// timeout_seconds gets SIGKILL (with its process group) and timed_out is
// set: a guard against hangs, not a measure of time. Run() throws
// std::runtime_error only when the child cannot be started at all; a program
// that cannot be executed exits 127 with the reason on its stderr.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorstat_test {

// Every member has an initializer, so designated initializers naming only
// some of them stay clean under -Wextra.
struct RunOptions {
  std::string cwd{};  // empty: the caller's
  bool unprivileged = false;
  std::vector<std::pair<std::string, std::string>> env{};
  std::string stdin_data{};
  int timeout_seconds = 120;  // 0 or less: no limit
  // A standard descriptor (0, 1 or 2) that the program starts without, as a
  // daemon may start its children; -1: none. What the program writes to a
  // closed stdout or stderr is not captured.
  int closed_fd = -1;
  // The limit in bytes on the size of the files that the program writes
  // (RLIMIT_FSIZE, as `ulimit -f` sets it); -1: the caller's.
  long long file_size_limit = -1;
};

struct RunResult {
  int exit_code = -1;  // -1 unless the child exited normally
  int signal = 0;      // the signal that ended the child, 0 if none
  bool timed_out = false;
  std::string out{}, err{};
  long max_rss_kib = 0;  // the child's peak resident memory (getrusage's ru_maxrss)
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The exit status of a RunInChild child that could not give up root's rights.
inline constexpr int kCannotDropRights = 125;

// Runs `body` in a child process forked from this one and returns the
// child's exit status, which is what `body` returns; 128 + the signal when a
// signal ended it. With `unprivileged` the child first gives up root's
// rights over files as Run() does for a program (kCannotDropRights when it
// cannot). A Watchdog ends a child still running after `timeout_seconds`
// (kWatchdogExit, from watchdog.h), so that a call that blocks ends the child
// rather than the test run. `body` must not throw.
int RunInChild(const std::function<int()>& body, bool unprivileged = false, unsigned timeout_seconds = 60);

// True when a child may make a mount namespace of its own and mount there:
// as root, but not in a build whose user namespace gives no such right
// (sbuild's, as its build user).
bool CanMakeMountNamespaces();

// True when running as root able to switch to nobody; false for other users
// and for root in a user namespace of its own (the non-root netns_run.sh case).
bool IsRoot();

// Hands the tree at path (symlinks themselves, never their targets) to nobody,
// or back to root when to_unprivileged is false. Does nothing unless IsRoot().
void ChownTree(const std::string& path, bool to_unprivileged);

// This process's ASAN_OPTIONS with `option` ("name=value") added, for a child
// that needs it.
std::string AsanOptionsWith(std::string_view option);

// uid and gid of the user nobody; throws when there is no such user.
std::pair<unsigned, unsigned> UnprivilegedIds();

}  // namespace qorstat_test
