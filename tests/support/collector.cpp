// Starts tests/collector.py as a child, waits for its "ready" line and reads
// back the records it leaves in a temporary directory.
#include "collector.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifndef QORSTAT_TEST_COLLECTOR
#error "QORSTAT_TEST_COLLECTOR must name tests/collector.py"
#endif
#ifndef QORSTAT_TEST_PKI_DIR
#error "QORSTAT_TEST_PKI_DIR must name the directory made by tests/make_test_pki.sh"
#endif
#ifndef QORSTAT_TEST_PYTHON
#define QORSTAT_TEST_PYTHON "python3"
#endif

namespace qorstat_test {
namespace {

constexpr std::chrono::seconds kReadyTimeout{15};
constexpr std::chrono::seconds kStopTimeout{5};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  // Blank text must leave here, since substr with npos as its start throws.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// The collector's name for a form key in NNNN.field.KEY: every byte except
// A-Z a-z 0-9 - _ . ~ as %XX.
std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : key) {
    // A char from 0x80 up may be negative, and its shift would then index before kHex. As an
    // unsigned byte 0xE9 gives E and 9, hence %E9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_' || byte == '.' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string RecordPrefix(long number) {
  std::string digits = std::to_string(number);
  // The test guards the subtraction: 7 becomes 0007, while for 12345 the unsigned 4 - 5 would wrap
  // to a huge count.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Waits for pid to end, SIGKILLing it after a while; returns its wait status.
int StopChild(pid_t pid, int first_signal) {
  ::kill(pid, first_signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child runs. An error other than EINTR means there is no such child
    // left to wait for, and status may then still be 0.
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void RequireFile(const std::string& path) {
  if (!PathExists(path)) {
    throw std::runtime_error("test PKI file " + path +
                             " is missing; create it with tests/make_test_pki.sh " QORSTAT_TEST_PKI_DIR);
  }
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  std::string_view rest = headers;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and a last line lacking its newline would be
    // read for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first colon splits: "Host: localhost:8443" yields "localhost:8443". Trim also drops
    // the CR ahead of the newline.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(Trim(line.substr(0, colon)), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
  }
  return {};
}

std::string RepeatedResponse(std::string_view unit, std::size_t size) {
  std::string text;
  // The loop can overshoot by less than one unit, and resize cuts that off: "abc" for 7 bytes
  // grows to 9 and ends as "abcabca". An empty unit skips the loop, and resize then fills with
  // NULs.
  text.reserve(size + unit.size());
  while (text.size() < size && !unit.empty()) text.append(unit);
  text.resize(size);
  return text;
}

std::string TestPkiFile(std::string_view name) { return QORSTAT_TEST_PKI_DIR "/" + std::string(name); }

std::string TestCaFile() { return TestPkiFile("ca.pem"); }

std::string Collector::Url() { return "https://localhost:" + std::to_string(kPort) + "/qorvand"; }

Collector::Collector(const CollectorOptions& options) {
  const std::string leaf = options.untrusted ? "untrusted-server" : options.wrong_host ? "wrong-host-server" : "server";
  const std::string cert = TestPkiFile(leaf + ".pem");
  const std::string key = TestPkiFile(leaf + ".key");
  RequireFile(cert);
  RequireFile(key);
  RequireFile(TestCaFile());

  std::vector<std::string> args = {QORSTAT_TEST_PYTHON,
                                   QORSTAT_TEST_COLLECTOR,
                                   "--port",
                                   std::to_string(kPort),
                                   "--cert",
                                   cert,
                                   "--key",
                                   key,
                                   "--record",
                                   records_.Path(),
                                   "--status",
                                   std::to_string(options.status),
                                   "--mode",
                                   options.mode,
                                   "--fail-first",
                                   std::to_string(options.fail_first),
                                   "--response",
                                   options.response,
                                   "--answer-bytes",
                                   std::to_string(options.answer_bytes)};
  if (options.plain) args.emplace_back("--plain");
  if (options.abrupt) args.emplace_back("--abrupt");
  if (!options.tls_version.empty()) {
    args.emplace_back("--tls-version");
    args.push_back(options.tls_version);
  }
  // argv points into the strings of args, so args must not change from here to the exec. Both have
  // to exist before the fork: allocating in the child could hang if another thread held the heap's
  // lock at that moment.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC closes both ends at the exec; the copy that dup2 puts on the child's stdout lacks
  // the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // The collector must not outlive a test process that dies early.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; the changed parent
    // pid gives that away.
    if (::getppid() != parent) ::_exit(1);
    if (::dup2(write_end.Get(), STDOUT_FILENO) < 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    // execvp returns only when it fails. The message goes to stderr, as stdout is the pipe; the
    // parent then sees end of file and reports exit status 127.
    const char message[] = "cannot execute the collector's python interpreter\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(127);
  }
  // As long as the parent held a write end, read would not report end of file after the collector
  // died, and the failure would show only after the 15 s.
  write_end.Reset();
  stdout_ = std::move(read_end);

  // Wait for "ready\n"; anything else before it means trouble.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  for (;;) {
    // The text is gathered over the reads, since a pipe may deliver "rea" and "dy\n" apart.
    if (seen.find("ready\n") != std::string::npos) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd poll_fd = {stdout_.Get(), POLLIN, 0};
    // poll takes a negative time-out as no limit, so a passed deadline must skip the call and
    // count as a time-out.
    const int ready = left.count() > 0 ? ::poll(&poll_fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // A throwing constructor runs no destructor of its own class, so the child has to be stopped
      // here.
      StopChild(std::exchange(pid_, -1), SIGKILL);
      throw std::runtime_error("the test collector did not report ready within " +
                               std::to_string(kReadyTimeout.count()) + " s");
    }
    char buffer[256];
    const ssize_t n = ::read(stdout_.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A child that has already exited keeps its own status despite the SIGKILL, so the message
      // can name it.
      const int status = StopChild(std::exchange(pid_, -1), SIGKILL);
      throw std::runtime_error("the test collector ended before it was ready (" + DescribeStatus(status) +
                               "; see its message above; is port " + std::to_string(kPort) +
                               " in use? run the tests under tests/netns_run.sh)");
    }
    seen.append(buffer, static_cast<size_t>(n));
  }
}

Collector::~Collector() {
  // The body runs before records_ is destroyed, so the collector is gone when its directory is
  // removed.
  if (pid_ > 0) StopChild(pid_, SIGTERM);
}

std::vector<Request> Collector::Requests() const {
  std::vector<long> numbers;
  for (const auto& entry : std::filesystem::directory_iterator(records_.Path())) {
    const std::string name = entry.path().filename().string();
    const size_t dot = name.find('.');
    // Only a name such as 0001.done counts, so a record that has no marker yet is left out.
    if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".done") continue;
    if (name.find_first_not_of("0123456789") != dot) continue;
    numbers.push_back(std::stol(name.substr(0, dot)));
  }
  // directory_iterator gives no set order. Sorting numbers, not names, keeps 9999 ahead of 10000.
  std::sort(numbers.begin(), numbers.end());

  std::vector<Request> requests;
  for (const long number : numbers) {
    const std::string prefix = records_ / RecordPrefix(number);
    Request request;
    request.method = ReadFile(prefix + ".method");
    request.path = ReadFile(prefix + ".path");
    request.headers = ReadFile(prefix + ".headers");
    request.body = ReadFile(prefix + ".body");
    const std::string keys = ReadFile(prefix + ".keys");
    // Each key ends with a newline: "a\nb\na\n" gives a, b, a, and text after the last newline is
    // ignored.
    for (size_t begin = 0, end; (end = keys.find('\n', begin)) != std::string::npos; begin = end + 1) {
      request.keys.push_back(keys.substr(begin, end - begin));
    }
    for (const std::string& key : request.keys) {
      request.fields[key] = ReadFile(prefix + ".field." + EscapeKey(key));
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace qorstat_test
