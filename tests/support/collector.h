// The loopback HTTPS test collector (tests/collector.py) as a C++ object.
//
// Constructing a Collector starts the collector on 127.0.0.1:8443 with the
// test PKI's localhost certificate (or, with untrusted set, the one from the
// unrelated CA; with wrong_host set, the test CA's one for another host name;
// with plain set, no TLS at all) and returns once it listens; it throws std::runtime_error
// when it cannot start, for instance when the port is taken. Destroying it
// stops the collector and removes its records. Requests() returns the
// complete records so far, in arrival order; each request is recorded before
// the collector answers it. Only one Collector can run at a time (fixed
// port); run the tests in their own network namespace (tests/netns_run.sh).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace qorstat_test {

struct CollectorOptions {
  int status = 200;  // HTTP status of the answers
  // "normal", "stall" (never answer), "drop" (close unanswered), "redirect"
  // (answer `status` with "Location: /redirected"; a request for /redirected
  // gets 200), "partial" (send `response` as the start of a longer answer,
  // then close) or "endless" (send `response` over and over after the status
  // line until the client closes)
  std::string mode = "normal";
  int fail_first = 0;           // the first this many requests are dropped
  bool untrusted = false;       // serve a certificate that ca.pem does not verify
  std::string response = "ok";  // body of the answers
  bool wrong_host = false;      // serve a certificate of ca.pem for another host name
  bool plain = false;           // listen for plain TCP (no TLS), recording what arrives
  // With answer_bytes > 0 the body is that long: `response` repeated and cut.
  long long answer_bytes = 0;
  // A connection that the collector closes ends with a TLS shutdown (its
  // close_notify): a clean end, read alike by every libcurl. With abrupt set
  // it ends without one, the TCP connection closed under TLS.
  bool abrupt = false;
  // "1.1" or "1.2": speak that TLS version alone, with every cipher of the
  // TLS library (security level 0). Empty: TLS 1.2 and later.
  std::string tls_version{};
};

struct Request {
  std::string method, path;
  std::string headers;                        // raw header lines, CRLFs included
  std::string body;                           // raw (de-chunked) body
  std::vector<std::string> keys;              // form keys in order, repeats kept
  std::map<std::string, std::string> fields;  // decoded form values; a repeated key keeps its last

  // The first header of that name, compared case-insensitively, with the
  // surrounding blanks trimmed; empty when absent.
  std::string Header(std::string_view name) const;
};

class Collector {
 public:
  static constexpr int kPort = 8443;

  explicit Collector(const CollectorOptions& options = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector();

  std::vector<Request> Requests() const;
  const std::string& RecordDir() const { return records_.Path(); }
  // https://localhost:8443/qorvand
  static std::string Url();

 private:
  TempDir records_;
  pid_t pid_ = -1;
  UniqueFd stdout_;
};

// What a large answer of the tests repeats: the response bound is no multiple
// of its length, so a cut in the wrong place shows.
inline constexpr const char* kAnswerUnit = "0123456789abcdefghijklmnopqrstuvwxyz-";

// The first `size` bytes of `unit` repeated: what the collector sends with
// answer_bytes, or in mode "endless", when its response is `unit`.
std::string RepeatedResponse(std::string_view unit, std::size_t size);

// Files of the test PKI made by tests/make_test_pki.sh.
std::string TestPkiFile(std::string_view name);
std::string TestCaFile();  // ca.pem

}  // namespace qorstat_test
