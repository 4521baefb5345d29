// Run(): fork and exec with three pipes, pumped with poll() so neither side
// blocks on a full pipe. A pidfd tells when the child itself has exited, so a
// grandchild that keeps the pipes open cannot hold Run() up.
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "temp_dir.h"
#include "watchdog.h"

extern char** environ;

namespace qorstat_test {
namespace {

constexpr int kExecFailed = 127;
constexpr std::chrono::seconds kGraceAfterKill{5};

// Both ends close-on-exec and above the standard descriptors, so placing them
// on 0, 1 and 2 in the child cannot clobber one another even when the test
// runs with a standard descriptor closed.
struct Pipe {
  UniqueFd read, write;
};

UniqueFd AboveStandardFds(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.Valid()) throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  return moved;
}

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  return {AboveStandardFds(read_end.Release()), AboveStandardFds(write_end.Release())};
}

void SetNonBlocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  }
}

std::string LookUp(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = search_path;
  for (;;) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return name;  // execve reports ENOENT
    rest.remove_prefix(colon + 1);
  }
}

// How a child gives up root's rights over files, decided before fork().
struct RightsDrop {
  bool to_nobody = false;          // become nobody, without supplementary groups
  bool drop_capabilities = false;  // stay root of the user namespace, without its capabilities
  uid_t uid = 0;
  gid_t gid = 0;
};

// The way to fewer rights for a child, unprivileged or not, of this process.
RightsDrop PlanRightsDrop(bool unprivileged) {
  RightsDrop drop;
  if (unprivileged && IsRoot()) {
    const auto [uid, gid] = UnprivilegedIds();
    drop.to_nobody = true;
    drop.uid = uid;
    drop.gid = gid;
  } else if (unprivileged && ::geteuid() == 0) {
    drop.drop_capabilities = true;
  }
  return drop;
}

// Gives up the rights in the child, with async-signal-safe calls only;
// returns what failed (errno tells why), or nullptr.
const char* DropRights(const RightsDrop& drop) {
  if (drop.to_nobody) {
    if (::setgroups(0, nullptr) != 0) return "setgroups";
    if (::setgid(drop.gid) != 0) return "setgid";
    if (::setuid(drop.uid) != 0) return "setuid";
  }
  // Root of a user namespace keeps root's rights over the files of the user
  // mapped to it through its capabilities. The child gives them all up, and
  // with SECBIT_NOROOT (locked) the programs it executes as uid 0 get none
  // back. A further user namespace would do as well, but unshare() refuses
  // it to a process with threads, as every program under qemu-user is.
  if (drop.drop_capabilities) {
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0) {
      return "cannot set the secure bits";
    }
    struct __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capset, &header, none) != 0) return "cannot drop the capabilities";
  }
  return nullptr;
}

// Everything the child needs, prepared before fork() so that the child only
// makes async-signal-safe calls.
struct ChildSetup {
  std::string program;
  std::vector<char*> argv, envp;
  const char* cwd = nullptr;
  RightsDrop rights;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int closed_fd = -1;
  long long file_size_limit = -1;
};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void ChildFail(std::string_view what, std::string_view subject) {
  const int error = errno;
  WriteAll(STDERR_FILENO, what);
  WriteAll(STDERR_FILENO, subject);
  WriteAll(STDERR_FILENO, ": ");
  const char* description = ::strerrordesc_np(error);
  WriteAll(STDERR_FILENO, description != nullptr ? description : "unknown error");
  WriteAll(STDERR_FILENO, "\n");
  ::_exit(kExecFailed);
}

[[noreturn]] void ExecChild(const ChildSetup& setup) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  // The program starts with the default of the file size limit's signal,
  // which ends a process, whatever this process does with it.
  ::sigaction(SIGXFSZ, &default_action, nullptr);
  ::setpgid(0, 0);

  if (::dup2(setup.stdin_fd, STDIN_FILENO) < 0 || ::dup2(setup.stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(setup.stderr_fd, STDERR_FILENO) < 0) {
    ::_exit(kExecFailed);
  }
  if (const char* failed = DropRights(setup.rights)) ChildFail(failed, "");
  // After dropping privileges, so the directory must be usable by the user
  // the program runs as.
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) ChildFail("cannot change directory to ", setup.cwd);
  if (setup.closed_fd >= 0) ::close(setup.closed_fd);
  if (setup.file_size_limit >= 0) {
    const struct rlimit limit = {static_cast<rlim_t>(setup.file_size_limit),
                                 static_cast<rlim_t>(setup.file_size_limit)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFail("cannot limit the file size", "");
  }
  ::execve(setup.program.c_str(), setup.argv.data(), setup.envp.data());
  ChildFail("cannot execute ", setup.program);
}

// Blocks SIGPIPE in this thread while Run() writes to the child's stdin, so a
// child that exits early gives EPIPE instead of ending the test; a SIGPIPE
// left pending is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    const struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_only_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_only_, old_;
};

// Reads what is available now; false once the pipe has reached end of file.
bool Drain(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.Reset();
    return false;
  }
}

}  // namespace

bool CanMakeMountNamespaces() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool made = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    std::_Exit(made ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool IsRoot() {
  // Root in a user namespace of its own (unshare --map-root-user) cannot
  // become nobody or chown to it, so it does not count.
  static const bool is_root = [] {
    if (::geteuid() != 0) return false;
    const struct passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) return false;
    std::ifstream uid_map("/proc/self/uid_map");
    if (!uid_map) return true;
    unsigned long inside = 0, outside = 0, count = 0;
    while (uid_map >> inside >> outside >> count) {
      if (entry->pw_uid >= inside && entry->pw_uid - inside < count) return true;
    }
    return false;
  }();
  return is_root;
}

std::string AsanOptionsWith(std::string_view option) {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string(options != nullptr ? options : "") + ":" + std::string(option);
}

std::pair<unsigned, unsigned> UnprivilegedIds() {
  const struct passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) throw std::runtime_error("there is no user nobody on this machine");
  return {entry->pw_uid, entry->pw_gid};
}

void ChownTree(const std::string& path, bool to_unprivileged) {
  if (!IsRoot()) return;
  const auto [uid, gid] = to_unprivileged ? UnprivilegedIds() : std::pair<unsigned, unsigned>{0, 0};
  auto change = [uid = uid, gid = gid](const std::string& p) {
    if (::lchown(p.c_str(), uid, gid) != 0) ThrowErrno("cannot chown", p);
  };
  change(path);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    change(it->path().string());
  }
  if (ec) ThrowErrno("cannot walk", path, ec.value());
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("Run: empty argv");

  // The child's environment: ours, with the overrides replacing or adding.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : options.env) overridden = overridden || key == name;
    if (!overridden) env.emplace_back(text);
  }
  std::string search_path = "/usr/local/bin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) search_path = path;
  for (const auto& [key, value] : options.env) {
    env.push_back(key + "=" + value);
    if (key == "PATH") search_path = value;
  }

  ChildSetup setup;
  setup.program = LookUp(argv[0], search_path);
  for (const std::string& arg : argv) setup.argv.push_back(const_cast<char*>(arg.c_str()));
  setup.argv.push_back(nullptr);
  for (std::string& entry : env) setup.envp.push_back(entry.data());
  setup.envp.push_back(nullptr);
  if (!options.cwd.empty()) setup.cwd = options.cwd.c_str();
  setup.rights = PlanRightsDrop(options.unprivileged);
  setup.closed_fd = options.closed_fd;
  setup.file_size_limit = options.file_size_limit;

  Pipe in = MakePipe(), out = MakePipe(), err = MakePipe();
  setup.stdin_fd = in.read.Get();
  setup.stdout_fd = out.write.Get();
  setup.stderr_fd = err.write.Get();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) ExecChild(setup);
  ::setpgid(pid, pid);  // also done by the child; whichever comes first

  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  SetNonBlocking(in.write);
  SetNonBlocking(out.read);
  SetNonBlocking(err.read);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // may be unsupported

  RunResult result;
  SigpipeBlock sigpipe_block;
  std::string_view to_write = options.stdin_data;
  if (to_write.empty()) in.write.Reset();

  using Clock = std::chrono::steady_clock;
  const bool limited = options.timeout_seconds > 0;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool killed = false;

  // Until the child has exited (known from the pidfd) or, without a pidfd,
  // until both pipes are closed.
  while (pidfd.Valid() || out.read.Valid() || err.read.Valid()) {
    int wait_ms = -1;
    if (limited || killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (killed) break;  // something outside the group holds the pipes
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        result.timed_out = true;
        deadline = Clock::now() + kGraceAfterKill;
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }

    struct pollfd fds[4];
    nfds_t count = 0;
    auto add = [&](const UniqueFd& fd, short events) -> struct pollfd* {
      if (!fd.Valid()) return nullptr;
      fds[count] = {fd.Get(), events, 0};
      return &fds[count++];
    };
    struct pollfd* in_poll = add(in.write, POLLOUT);
    struct pollfd* out_poll = add(out.read, POLLIN);
    struct pollfd* err_poll = add(err.read, POLLIN);
    struct pollfd* pid_poll = add(pidfd, POLLIN);
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

    if (in_poll != nullptr && in_poll->revents != 0) {
      const ssize_t n = ::write(in.write.Get(), to_write.data(), to_write.size());
      if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.write.Reset();
    }
    if (out_poll != nullptr && out_poll->revents != 0) Drain(out.read, result.out);
    if (err_poll != nullptr && err_poll->revents != 0) Drain(err.read, result.err);
    if (pid_poll != nullptr && pid_poll->revents != 0) {
      // The child has exited, so all it wrote is in the pipes already.
      if (out.read.Valid()) Drain(out.read, result.out);
      if (err.read.Valid()) Drain(err.read, result.err);
      break;
    }
  }

  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (result.timed_out) {
    result.err += "[killed after the " + std::to_string(options.timeout_seconds) + " s time-out]\n";
  }
  return result;
}

int RunInChild(const std::function<int()>& body, bool unprivileged, unsigned timeout_seconds) {
  const RightsDrop rights = PlanRightsDrop(unprivileged);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (DropRights(rights) != nullptr) ::_exit(kCannotDropRights);
    const Watchdog watchdog(timeout_seconds);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qorstat_test
