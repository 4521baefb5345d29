// The HTTPS client against the loopback test collector, and the trust store
// it verifies the collector with, set through its seam (trust_store.h).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collector.h"
#include "peak_memory.h"
#include "process.h"
#include "trust_store.h"
#include "vand/error.h"
#include "vand/rpc.h"
#include "watchdog.h"

namespace qorstat_test {
namespace {

// The port repeats Collector::kPort, and the host must stay localhost, the name the default test
// certificate is issued for.
constexpr const char* kUrl = "https://localhost:8443/qorvand";
constexpr const char* kPlainUrl = "http://localhost:8443/qorvand";

// Posts `body` with a fresh client; returns the failure text, empty on success.
std::string PostWith(vand_rpc::HttpQuery& client, const std::string& url, const std::string& body,
                     std::ostringstream& out) {
  // Only vand_error::Error becomes text; an exception of another type escapes and fails the test.
  // An error whose text were empty would read as success.
  try {
    client.Post(url, body, out);
    return "";
  } catch (const vand_error::Error& e) {
    return e.what();
  }
}

TEST(HttpQueryTest, PostsTheBodyUnchangedAndReadsTheAnswer) {
  Collector collector({.response = "thanks"});
  std::string body = "a=1&b=";
  // The explicit length of 4 keeps the leading NUL; built from the bare literal, the string would
  // end there and add nothing.
  body += std::string("\0\xff\r\n", 4);
  body += std::string(3 << 20, 'z');  // a large body goes without waiting for "100 Continue"

  vand_rpc::HttpQuery client;
  std::ostringstream out;
  EXPECT_EQ(PostWith(client, kUrl, body, out), "");
  EXPECT_EQ(out.str(), "thanks");
  EXPECT_EQ(client.Status(), 200);

  const std::vector<Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/qorvand");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // Header gives an empty string for an absent header, so this shows that the 3 MiB body went out
  // without an "Expect: 100-continue".
  EXPECT_EQ(requests[0].Header("Expect"), "");
}

TEST(HttpQueryTest, ErrorStatusFailsUnlessAnyResponseIsAccepted) {
  struct Case {
    int status;
    bool accept_any;
    bool fails;
    bool redirect = false;  // the answer carries a Location, which is not followed
  };
  // 399 and 400 sit on either side of the failure bound. The two 307 rows carry a Location and
  // fail even when any response is accepted, so acceptance covers error statuses but not
  // redirects. The 302 row has no Location and passes.
  const Case cases[] = {
      {200, false, false}, {302, false, false}, {399, false, false},       {400, false, true},       {500, false, true},
      {400, true, false},  {500, true, false},  {307, false, false, true}, {307, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << (c.accept_any ? " accepted" : "")
                                    << (c.redirect ? " redirect" : ""));
    Collector collector({.status = c.status, .mode = c.redirect ? "redirect" : "normal", .response = "body"});
    vand_rpc::HttpQuery client;
    if (c.accept_any) client.AcceptAnyResponse();
    std::ostringstream out;
    const std::string failure = PostWith(client, kUrl, "x=1", out);
    EXPECT_EQ(!failure.empty(), c.fails) << failure;
    EXPECT_EQ(client.Status(), c.status);
    EXPECT_EQ(out.str(), "body");
    // A followed redirect would leave a second record, for /redirected.
    EXPECT_EQ(collector.Requests().size(), 1u);
  }
}

TEST(HttpQueryTest, NoResponseFails) {
  struct Case {
    const char* name;
    CollectorOptions options;
    bool server;
    std::size_t received;
    std::string url = kUrl;
    std::string out = "";  // the part of an answer that arrived before the failure
  };
  // Failures at connect or in the TLS handshake leave no record, while drop, partial and stall
  // record the request first and so expect 1. The plain listener would record a request that
  // reached it, so its 0 shows that the client sends none over http.
  const Case cases[] = {
      {"refused", {}, false, 0},
      {"untrusted certificate", {.untrusted = true}, true, 0},
      {"certificate for another host name", {.wrong_host = true}, true, 0},
      {"plain http to the https collector", {}, true, 0, kPlainUrl},
      {"plain http to a plain listener", {.plain = true}, true, 0, kPlainUrl},
      {"dropped connection", {.mode = "drop"}, true, 1},
      {"answer cut short", {.mode = "partial", .response = "half an answer"}, true, 1, kUrl, "half an answer"},
      {"dropped connection, no TLS close_notify", {.mode = "drop", .abrupt = true}, true, 1},
      {"answer cut short, no TLS close_notify",
       {.mode = "partial", .response = "half an answer", .abrupt = true},
       true,
       1,
       kUrl,
       "half an answer"},
      {"stall past the time-out", {.mode = "stall"}, true, 1},
  };
  // Every case ends within the client's time-out of 2 s; one that hangs
  // fails the test program within this bound.
  const Watchdog watchdog(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Collector> collector;
    if (c.server) collector = std::make_unique<Collector>(c.options);
    vand_rpc::HttpQuery client;
    client.AcceptAnyResponse();
    // Ten cases at up to 2 s come to 20 s, which leaves about 10 of the watchdog's 30 for starting
    // the collectors. A new case or a longer time-out has to fit that sum.
    client.SetTimeout(2);
    std::ostringstream out;
    const std::string failure = PostWith(client, c.url, "x=1", out);
    // rfind with position 0 tests for a prefix. The cause that follows it differs from case to
    // case and is not compared.
    EXPECT_EQ(failure.rfind("cannot post to '" + c.url + "': ", 0), 0u) << failure;
    // The status stays 0 even where half an answer had arrived, so a cut answer cannot be taken
    // for a complete one.
    EXPECT_EQ(client.Status(), 0);
    EXPECT_EQ(out.str(), c.out);
    if (collector) {
      EXPECT_EQ(collector->Requests().size(), c.received);
    }
  }
}

TEST(HttpQueryTest, ProxyVariablesWorkAsForCurl) {
  Collector collector;
  // A proxy on a loopback port where nothing listens: the post must go
  // through it and fail, unless no_proxy exempts the host.
  ASSERT_EQ(::setenv("https_proxy", "http://127.0.0.1:9", 1), 0);
  std::ostringstream out;
  vand_rpc::HttpQuery proxied;
  EXPECT_NE(PostWith(proxied, kUrl, "x=1", out), "");
  // No record means that the client did not fall back to a direct connection when the proxy
  // failed.
  EXPECT_TRUE(collector.Requests().empty());

  ASSERT_EQ(::setenv("no_proxy", "localhost", 1), 0);
  vand_rpc::HttpQuery direct;
  EXPECT_EQ(PostWith(direct, kUrl, "x=2", out), "");
  EXPECT_EQ(collector.Requests().size(), 1u);
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
}

TEST(HttpQueryTest, EveryTimeOutIsTaken) {
  // libcurl holds at most 2,147,483 s; a longer time-out is cut to that, and
  // the client works as with any other.
  Collector collector;
  // In milliseconds 2147483 s is 2,147,483,000, just within a 32-bit signed integer's
  // 2,147,483,647, and 2147484 s is past it. LONG_MAX would overflow when multiplied by 1000, and
  // ULONG_MAX turns to -1 when converted to long.
  const unsigned long timeouts[] = {0, 1, 20, 2147483, 2147484, static_cast<unsigned long>(LONG_MAX), ULONG_MAX};
  for (const unsigned long timeout : timeouts) {
    SCOPED_TRACE(timeout);
    vand_rpc::HttpQuery client;
    EXPECT_NO_THROW(client.SetTimeout(timeout));
    std::ostringstream out;
    EXPECT_EQ(PostWith(client, kUrl, "x=1", out), "");
    EXPECT_EQ(client.Status(), 200);
  }
  EXPECT_EQ(collector.Requests().size(), std::size(timeouts));
}

TEST(HttpQueryTest, MovedClientKeepsWorking) {
  Collector collector;
  vand_rpc::HttpQuery first;
  first.AcceptAnyResponse();
  vand_rpc::HttpQuery client(std::move(first));
  std::ostringstream out;
  EXPECT_EQ(PostWith(client, kUrl, "x=1", out), "");
  EXPECT_EQ(PostWith(client, kUrl, "x=2", out), "");
  EXPECT_EQ(collector.Requests().size(), 2u);
}

TEST(HttpQueryTest, AnAnswerOfAnySizeIsKeptUpToTheBound) {
  // Where MeasuresHere is false the test returns at once and passes without checking anything.
  if (!MeasuresHere()) return;
  constexpr long long kHuge = 300LL << 20;
  struct Case {
    const char* name;
    CollectorOptions options;
    unsigned long timeout;
    bool fails;
    int status;
  } const cases[] = {
      {"300 MiB, status 200", {.status = 200, .response = kAnswerUnit, .answer_bytes = kHuge}, 0, false, 200},
      {"300 MiB, status 500", {.status = 500, .response = kAnswerUnit, .answer_bytes = kHuge}, 0, false, 500},
      {"endless, ended by the time-out", {.mode = "endless", .response = kAnswerUnit}, 2, true, 0},
  };
  // The unit has 37 characters, so the 65,536 kept bytes are 1771 whole units (65,527 bytes) and 9
  // more, ending in "012345678". A lost block whose size is no multiple of 37 would shift the
  // pattern and fail the comparison.
  const std::string kept = RepeatedResponse(kAnswerUnit, vand_rpc::kResponseLimit);
  EXPECT_EQ(vand_rpc::kResponseLimit, 64u * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector(c.options);
    vand_rpc::HttpQuery client;
    client.AcceptAnyResponse();
    client.SetTimeout(c.timeout);
    std::ostringstream out;
    // The peak is reset before the starting size is read and after the collector and client exist,
    // so the difference covers little but the post.
    ResetPeakMemory();
    const long start_kib = MemoryKib("VmRSS");
    const std::string failure = PostWith(client, kUrl, "x=1", out);
    const long peak_kib = MemoryKib("VmHWM");
    EXPECT_EQ(!failure.empty(), c.fails) << failure;
    EXPECT_EQ(client.Status(), c.status);
    EXPECT_EQ(out.str().size(), vand_rpc::kResponseLimit);
    // EXPECT_TRUE keeps a mismatch from printing two 64 KiB strings.
    EXPECT_TRUE(out.str() == kept);
    EXPECT_LT(peak_kib - start_kib, kAnswerSlackKib)
        << "peak " << peak_kib << " KiB, " << start_kib << " KiB at the start";
    EXPECT_EQ(collector.Requests().size(), 1u);
  }
}

// The clients made in one scope verify with the system trust store whose
// hashed directory is `ca_dir`, `bundle` standing for libcurl's default CA
// bundle; those made after it with the build's own.
class ScopedSystemTrustStore {
 public:
  ScopedSystemTrustStore(std::string ca_dir, std::string bundle)
      : ca_dir_(std::move(ca_dir)), bundle_(std::move(bundle)) {
    vand_rpc::SetTrustStore({.ca_file = "", .ca_dir = ca_dir_.c_str(), .default_bundle = bundle_.c_str()});
  }
  ScopedSystemTrustStore(const ScopedSystemTrustStore&) = delete;
  ScopedSystemTrustStore& operator=(const ScopedSystemTrustStore&) = delete;
  ~ScopedSystemTrustStore() { vand_rpc::SetTrustStore(vand_rpc::DefaultTrustStore()); }

 private:
  std::string ca_dir_, bundle_;
};

// The hash of the subject name of the certificate in `pem`, which names its
// hash links (as in 4042bcee.0).
std::string SubjectHash(const std::string& pem) {
  const RunResult result = Run({"openssl", "x509", "-noout", "-subject_hash", "-in", pem});
  if (result.exit_code != 0 || result.out.size() < 8) {
    throw std::runtime_error("openssl x509 -subject_hash of " + pem + " failed: " + result.err);
  }
  return result.out.substr(0, result.out.find_first_of("\r\n"));
}

// Where the directory holds a hash link of the test CA, the collector is
// verified by it alone: the bundle, which holds the other CA, is not read,
// or the collector of that CA would get through. Where it holds none (only
// HASH.N is one), by the bundle, which then holds the test CA: had the
// directory been taken, it would verify nothing. Each way a collector that
// the store does not hold is refused.
TEST(HttpQueryTest, TheHashedDirectoryVerifiesWhereItHasAHashLinkAndTheBundleElse) {
  const std::string hash = SubjectHash(TestCaFile());
  struct Case {
    const char* name;
    std::vector<std::string> links{};  // links to the test CA in the directory
    // Links to it named other-N.pem, half made before those and half after,
    // so that the first block of a listing misses a hash link in any order.
    int other_names = 0;
    bool by_hash = false;  // verified by the directory, not by the bundle
    bool no_dir = false;
  };
  const Case cases[] = {
      {.name = "HASH.0", .links = {hash + ".0"}, .by_hash = true},
      {.name = "HASH.0 among 600 other names", .links = {hash + ".0"}, .other_names = 600, .by_hash = true},
      {.name = "HASH alone", .links = {hash}},
      {.name = "HASH.pem", .links = {hash + ".pem"}},
      {.name = "HASH.r0, a revocation list's name", .links = {hash + ".r0"}},
      {.name = "no link", .other_names = 3},
      {.name = "no directory", .no_dir = true},
  };
  const Watchdog watchdog(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir store;
    const std::string dir = store / "certs";
    if (!c.no_dir) {
      MakeDirs(dir);
      WriteFile(dir + "/qorstat-test.pem", ReadFile(TestCaFile()));
      const auto other = [&](int i) { MakeSymlink("qorstat-test.pem", dir + "/other-" + std::to_string(i) + ".pem"); };
      for (int i = 0; i < c.other_names / 2; ++i) other(i);
      for (const std::string& link : c.links) MakeSymlink("qorstat-test.pem", dir + "/" + link);
      for (int i = c.other_names / 2; i < c.other_names; ++i) other(i);
    }
    const std::string bundle = store / "ca-certificates.crt";
    WriteFile(bundle, ReadFile(c.by_hash ? TestPkiFile("untrusted-ca.pem") : TestCaFile()));
    const ScopedSystemTrustStore trust(dir, bundle);
    for (const bool untrusted : {false, true}) {
      SCOPED_TRACE(untrusted ? "the collector of the other CA" : "the collector of the test CA");
      Collector collector({.untrusted = untrusted});
      vand_rpc::HttpQuery client;
      client.SetTimeout(10);
      std::ostringstream out;
      const std::string failure = PostWith(client, kUrl, "x=1", out);
      EXPECT_EQ(failure.empty(), !untrusted) << failure;
      EXPECT_EQ(collector.Requests().size(), untrusted ? 0u : 1u);
    }
  }
}

TEST(HttpQueryTest, AShortAnswerIsKeptWhole) {
  // The sizes straddle the bound: 65,535 and 65,536 bytes come back whole, and 65,537 loses its
  // last byte without failing the post.
  const std::size_t sizes[] = {1, vand_rpc::kResponseLimit - 1, vand_rpc::kResponseLimit, vand_rpc::kResponseLimit + 1};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    Collector collector({.response = kAnswerUnit, .answer_bytes = static_cast<long long>(size)});
    vand_rpc::HttpQuery client;
    std::ostringstream out;
    EXPECT_EQ(PostWith(client, kUrl, "x=1", out), "");
    EXPECT_TRUE(out.str() == RepeatedResponse(kAnswerUnit, std::min(size, vand_rpc::kResponseLimit)))
        << out.str().size();
  }
}

}  // namespace
}  // namespace qorstat_test
