// Tests of the test-support library: Run(), TempDir and the file helpers, and
// the loopback collector with the curl command as its client. Needs the test
// PKI and, for the collector, a private network namespace (tests/netns_run.sh).
// Inside a TEST body plain Run names testing::Test::Run, hence qorstat_test::Run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "collector.h"
#include "process.h"
#include "temp_dir.h"

namespace qorstat_test {
namespace {

// curl's documented exit statuses, which the collector tests compare with RunResult::exit_code.
// They describe the transfer and not the answer: since no test passes --fail, an HTTP error status
// such as 500 still ends in exit code 0.
constexpr int kCurlEmptyReply = 52;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlBadCertificate = 60;
constexpr int kCurlPartialFile = 18;
constexpr int kCurlRecvError = 56;

// Every byte value plus the characters that matter to form encoding.
std::string AwkwardBytes() {
  // 273 bytes: 256 from the loop and 17 from the tail. In the tail, "%41" would turn into "A" if
  // something decoded it once too often, and a bare "+" would come back as a space. The zero byte
  // is kept because it is added as a char and not as a C string.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + "a+b c&d=e%41%%\r\n+";
}

// Runs curl against the collector's URL, with `args` placed between the common options and that
// URL. The 60 seconds of --max-time are shorter than Run()'s default 120, so a hanging transfer
// ends with curl's own status 28 instead of a SIGKILL. -sS drops the progress meter but keeps
// error messages, which the tests print from `err`.
RunResult Curl(std::vector<std::string> args, const std::string& ca = TestCaFile()) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--cacert", ca};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(Collector::Url());
  return Run(argv);
}

TEST(RunTest, CapturesOutputsExitCodeAndEnvironment) {
  TempDir dir;
  const RunResult result =
      qorstat_test::Run({"sh", "-c", "printf '%s|%s' \"$QORSTAT_A\" \"$(pwd)\"; echo oops >&2; exit 3"},
                        {.cwd = dir.Path(), .env = {{"QORSTAT_A", "x y"}}});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "x y|" + dir.Path());
  EXPECT_EQ(result.err, "oops\n");
}

TEST(RunTest, PumpsLargeInputAndOutputWithoutDeadlock) {
  // 3 MiB is far more than a pipe holds, so writing all of the input before reading any output
  // would block both sides: cat waits for room in its stdout while the parent waits for room in
  // cat's stdin.
  std::string input(3 << 20, 'q');
  input += AwkwardBytes();
  // cat ends at the end of its input, so the 2000000 bytes on stderr come only if Run() closes the
  // child's stdin once everything is written.
  const RunResult result = qorstat_test::Run({"sh", "-c", "cat; head -c 2000000 /dev/zero >&2"}, {.stdin_data = input});
  EXPECT_EQ(result.exit_code, 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of both strings on a
  // failure.
  EXPECT_TRUE(result.out == input) << "stdout differs; size " << result.out.size();
  EXPECT_EQ(result.err.size(), 2000000u);
}

TEST(RunTest, ReportsSignalsTimeoutsAndMissingPrograms) {
  // $$ is the shell's own process id: the shell is ended by the signal and does not exit, so
  // exit_code keeps its initial -1.
  const RunResult killed = qorstat_test::Run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);

  const RunResult hung = qorstat_test::Run({"sleep", "600"}, {.timeout_seconds = 1});
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.signal, SIGKILL);

  // A missing program is a result and not an exception: the child has started by the time the
  // execution fails.
  const RunResult missing = qorstat_test::Run({"qorstat-test-no-such-program"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("qorstat-test-no-such-program"), std::string::npos) << missing.err;
}

TEST(RunTest, UnprivilegedCannotReadRootOnlyFile) {
  TempDir dir;
  // TempDir makes the directory 0700. Left so, nobody would be stopped at the directory and the
  // checks below would pass whatever the modes of the files.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  // Mode 0: only root's rights over files open it, in every way of running
  // the tests (root, root of a user namespace, another user).
  const std::string closed = dir / "closed";
  // Creating a file with mode 0 still yields a writable descriptor; the mode binds the opens that
  // come later.
  WriteFile(closed, "closed", 0);
  const RunResult closed_denied = qorstat_test::Run({"cat", closed}, {.unprivileged = true});
  EXPECT_NE(closed_denied.exit_code, 0);
  EXPECT_NE(closed_denied.err.find("Permission denied"), std::string::npos) << closed_denied.err;
  // Control run: root with its rights intact reads the same file, so the refusal above comes from
  // the dropped rights.
  if (::geteuid() == 0) {
    EXPECT_EQ(qorstat_test::Run({"cat", closed}).out, "closed");
  }
  // The rest is about the user nobody, whom only root proper can become.
  if (!IsRoot()) return;
  const std::string secret = dir / "secret";
  WriteFile(secret, "root only", 0600);

  const RunResult denied = qorstat_test::Run({"cat", secret}, {.unprivileged = true});
  EXPECT_NE(denied.exit_code, 0);
  EXPECT_NE(denied.err.find("Permission denied"), std::string::npos) << denied.err;
  EXPECT_EQ(qorstat_test::Run({"cat", secret}).out, "root only");

  const RunResult id = qorstat_test::Run({"id", "-u"}, {.unprivileged = true});
  EXPECT_EQ(id.out, std::to_string(UnprivilegedIds().first) + "\n");

  // The mode stays 0600 and just the owner changes, so the same command that was refused above now
  // succeeds.
  ChownTree(dir.Path(), true);
  EXPECT_EQ(qorstat_test::Run({"cat", secret}, {.unprivileged = true}).out, "root only");
}

TEST(TempDirTest, RemovesTreeWithReadOnlyDirectories) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    // Read-only on purpose: removing a file takes write permission on its directory, not on the
    // file.
    WriteFile(dir / "a/b/file", AwkwardBytes(), 0400);
    MakeDirs(dir / "locked/inner");
    WriteFile(dir / "locked/inner/file", "x");
    // The link leads back to the top of the tree, so a cleanup that followed links would go round
    // in circles.
    ASSERT_EQ(::symlink(path.c_str(), (dir / "a/loop").c_str()), 0);
    // The modes are taken away from the inside out: once "locked" is 0, a user without root's
    // rights can no longer reach "locked/inner" to change it. For root these modes are no
    // obstacle, so the test asks more of TempDir when run as another user.
    ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((dir / "locked/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    EXPECT_TRUE(PathExists(dir / "a/loop"));
  }
  EXPECT_FALSE(PathExists(path));
}

TEST(TempDirTest, FileHelpers) {
  TempDir dir;
  const std::string file = dir / "x/y/z.bin";
  WriteFile(file, AwkwardBytes(), 0640);
  EXPECT_EQ(ReadFile(file), AwkwardBytes());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The mode is exact under any umask because
  // WriteFile sets it again with fchmod.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  SetMtime(file, 1000000000);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_THROW(ReadFile(dir / "absent"), std::runtime_error);
  EXPECT_THROW(SetMtime(dir / "absent", 0), std::runtime_error);
}

TEST(CollectorTest, RecordsFormFieldsExactly) {
  Collector collector({.status = 500, .response = "busy"});
  TempDir dir;
  WriteFile(dir / "data", AwkwardBytes());
  // --data-urlencode encodes what follows "=", or the content of the file named after "@", and
  // leaves the field name as it is. The "+" in hostid has to travel as %2B to arrive as a plus.
  const RunResult curl = Curl({"-w", " %{http_code}", "--data-urlencode", "hostid=ab+c d", "--data-urlencode",
                               "manager=", "--data-urlencode", "data@" + (dir / "data")});
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "busy 500");

  const std::vector<Request> requests = collector.Requests();
  // ASSERT and not EXPECT: requests[0] below must not be reached with an empty vector.
  ASSERT_EQ(requests.size(), 1u);
  const Request& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/qorvand");
  EXPECT_EQ(request.Header("content-TYPE"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.Header("X-Absent"), "");
  EXPECT_EQ(request.keys, (std::vector<std::string>{"hostid", "manager", "data"}));
  EXPECT_EQ(request.fields.at("hostid"), "ab+c d");
  EXPECT_EQ(request.fields.at("manager"), "");
  EXPECT_TRUE(request.fields.at("data") == AwkwardBytes());
}

TEST(CollectorTest, ChunkedBodyWithExpectContinue) {
  Collector collector;
  TempDir dir;
  WriteFile(dir / "body", "k%00=v%FF&odd%2Fkey=1");
  const RunResult curl =
      Curl({"-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue", "--data-binary", "@" + (dir / "body")});
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "ok");
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is kept as sent, while keys and fields are decoded: %00 becomes a zero byte and %2F a
  // slash. The explicit length 2 below keeps that zero byte in the expected key.
  EXPECT_EQ(requests[0].body, "k%00=v%FF&odd%2Fkey=1");
  EXPECT_EQ(requests[0].Header("expect"), "100-continue");
  EXPECT_EQ(requests[0].keys, (std::vector<std::string>{std::string("k\0", 2), "odd/key"}));
  EXPECT_EQ(requests[0].fields.at(std::string("k\0", 2)), "v\xFF");
  EXPECT_EQ(requests[0].fields.at("odd/key"), "1");
}

TEST(CollectorTest, UntrustedCertificateIsRejectedAndNotRecorded) {
  // curl gives up during the TLS handshake, before it sends a request, so there is nothing to
  // record.
  Collector collector({.untrusted = true});
  const RunResult rejected = Curl({"--data", "hostid=1"});
  EXPECT_EQ(rejected.exit_code, kCurlBadCertificate) << rejected.err;
  EXPECT_TRUE(collector.Requests().empty());

  // The certificate itself is sound: its own CA accepts it.
  const RunResult accepted = Curl({"--data", "hostid=1"}, TestPkiFile("untrusted-ca.pem"));
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST(CollectorTest, DropAndFailFirstCloseUnansweredButRecord) {
  {
    // The inner scope ends this collector before the next one starts, as both use the same port.
    Collector collector({.mode = "drop"});
    const RunResult curl = Curl({"--data", "hostid=1"});
    EXPECT_EQ(curl.exit_code, kCurlEmptyReply) << curl.err;
    EXPECT_EQ(collector.Requests().size(), 1u);
  }
  // Each Curl() call is a new process without --retry, so the two calls make exactly two requests:
  // the first is dropped, the second answered.
  Collector collector({.fail_first = 1});
  EXPECT_EQ(Curl({"--data", "try=1"}).exit_code, kCurlEmptyReply);
  const RunResult second = Curl({"--data", "try=2"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "ok");
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].fields.at("try"), "1");
  EXPECT_EQ(requests[1].fields.at("try"), "2");
}

TEST(CollectorTest, StallRecordsButNeverAnswers) {
  Collector collector({.mode = "stall"});
  // Spelled out instead of calling Curl(), whose limit would make the test wait 60 seconds for an
  // answer that does not come.
  const RunResult curl = qorstat_test::Run(
      {"curl", "-sS", "--max-time", "2", "--cacert", TestCaFile(), "--data", "hostid=1", Collector::Url()});
  EXPECT_EQ(curl.exit_code, kCurlTimedOut) << curl.err;
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST(CollectorTest, WrongHostCertificateIsRejectedForLocalhost) {
  Collector collector({.wrong_host = true});
  const RunResult rejected = Curl({"--data", "hostid=1"});
  // curl reports a name mismatch with the same status as an unknown CA. The second run keeps the
  // CA and changes the name, which shows that the name was the cause.
  EXPECT_EQ(rejected.exit_code, kCurlBadCertificate) << rejected.err;
  EXPECT_TRUE(collector.Requests().empty());

  // The trusted CA signed it: it is accepted under the name it carries.
  const RunResult accepted = qorstat_test::Run({"curl", "-sS", "--max-time", "60", "--cacert", TestCaFile(),
                                                "--resolve", "wrong-host.invalid:8443:127.0.0.1", "--data", "hostid=1",
                                                "https://wrong-host.invalid:8443/qorvand"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST(CollectorTest, RedirectAnswersWithALocationThatAnswers) {
  Collector collector({.status = 307, .mode = "redirect", .response = "moved"});
  const RunResult once = Curl({"-w", " %{http_code} %{redirect_url}", "--data", "try=1"});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(once.out, "moved 307 https://localhost:8443/redirected");
  // With -L curl discards the body of the redirect it follows, so this "moved" comes from
  // /redirected. A 307 keeps the method and the body, hence the POST with try=2 there.
  const RunResult followed = Curl({"-L", "-w", " %{http_code}", "--data", "try=2"});
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  EXPECT_EQ(followed.out, "moved 200");

  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/qorvand");
  EXPECT_EQ(requests[2].path, "/redirected");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].fields.at("try"), "2");
}

TEST(CollectorTest, PartialAnswerEndsBeforeItsLength) {
  Collector collector({.mode = "partial", .response = "half"});
  const RunResult curl = Curl({"--data", "hostid=1"});
  // curl writes out what arrived before it reports that the promised length was not reached.
  EXPECT_EQ(curl.exit_code, kCurlPartialFile) << curl.err;
  EXPECT_EQ(curl.out, "half");
  EXPECT_EQ(collector.Requests().size(), 1u);
}

// A TLS client that tells a close_notify from a TCP close without one: posts
// to the collector, reads to the end and prints how the connection ended
// ("close_notify" or "no close_notify") on the first line, then the body of
// what it read (after the head).
constexpr const char* kTlsEndProbe = R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
# Some Pythons (Debian 12's 3.11) let OpenSSL read an end without
# close_notify as a clean one, and report it, when told not to, as a plain
# SSLError: the probe tells the two ends apart with either.
context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=60) as raw:
  with context.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False) as conn:
    conn.sendall(b"POST /qorvand HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\nhostid=1")
    data = b""
    try:
      while chunk := conn.recv(65536):
        data += chunk
      end = b"close_notify"
    except ssl.SSLError as e:
      if not isinstance(e, ssl.SSLEOFError) and e.reason != "UNEXPECTED_EOF_WHILE_READING":
        raise
      end = b"no close_notify"
sys.stdout.buffer.write(end + b"\n" + data.partition(b"\r\n\r\n")[2])
)";

TEST(CollectorTest, ClosesWithATlsShutdownUnlessAbrupt) {
  struct Case {
    const char* mode;
    bool abrupt;
    std::string probed;        // what the probe prints: the end, then the body
    std::set<int> curl_codes;  // curl's exit codes for that end, in Debian 12 and 13
  };
  // A complete answer satisfies curl however the connection ends. When bytes are missing, an end
  // without close_notify may surface as a receive error instead, so those rows accept two codes.
  const Case cases[] = {
      {"normal", false, "close_notify\nbody", {0}},
      {"drop", false, "close_notify\n", {kCurlEmptyReply}},
      {"partial", false, "close_notify\nbody", {kCurlPartialFile}},
      {"normal", true, "no close_notify\nbody", {0}},
      {"drop", true, "no close_notify\n", {kCurlEmptyReply, kCurlRecvError}},
      {"partial", true, "no close_notify\nbody", {kCurlPartialFile, kCurlRecvError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << (c.abrupt ? ", abrupt" : ""));
    Collector collector({.mode = c.mode, .response = "body", .abrupt = c.abrupt});
    // The probe's request does not ask for the connection to be closed, so its read loop ends when
    // the collector closes.
    const RunResult probe =
        qorstat_test::Run({QORSTAT_TEST_PYTHON, "-c", kTlsEndProbe, TestCaFile(), std::to_string(Collector::kPort)});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out, c.probed);
    const RunResult curl = Curl({"--data", "hostid=1"});
    EXPECT_TRUE(c.curl_codes.contains(curl.exit_code)) << curl.exit_code << ": " << curl.err;
    // One request from the probe and one from curl; dropped and partly answered ones count too.
    EXPECT_EQ(collector.Requests().size(), 2u);
  }
}

TEST(CollectorTest, PlainListenerRecordsPlainHttp) {
  Collector collector({.plain = true});
  const RunResult curl =
      qorstat_test::Run({"curl", "-sS", "--max-time", "60", "--data", "hostid=1", "http://localhost:8443/qorvand"});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "ok");
  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fields.at("hostid"), "1");
}

TEST(CollectorTest, SecondCollectorOnTheSamePortFailsClearly) {
  Collector first;
  try {
    // The constructor is expected to throw while `first` holds the port; an exception of another
    // type would pass the catch and fail the test.
    Collector second;
    FAIL() << "a second collector started on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("8443"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qorstat_test
