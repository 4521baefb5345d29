// An HTTPS client over libcurl. One object owns one curl easy handle and
// makes one request at a time. The peer's certificate and host name are always
// verified (TLS 1.2 at least, against the CA bundle chosen when the library
// was built, or the system's store); only https URLs are allowed; redirects are
// not followed; the proxy environment variables work as they do for curl.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace vand_rpc {

// The most of a response body that Post writes into its stream: far more
// than a collector's answer, and little enough that an answer of any size
// (or one that never ends) cannot exhaust memory or the log.
inline constexpr std::size_t kResponseLimit = 64 * 1024;

class HttpQuery {
 public:
  // A client in its default state: statuses of 400 and above are failures,
  // no time-out. Throws vand_error::Error when libcurl cannot be set up, and
  // when it resolves host names without a thread of its own (no AsynchDNS),
  // since such a look-up could outlast any time-out.
  HttpQuery();
  ~HttpQuery();
  HttpQuery(HttpQuery&& other) noexcept;
  HttpQuery& operator=(HttpQuery&& other) noexcept;
  HttpQuery(const HttpQuery&) = delete;
  HttpQuery& operator=(const HttpQuery&) = delete;

  // From now on a response of any status counts as a response.
  void AcceptAnyResponse();
  // Bounds each request to `seconds` in all (0: no bound). Any value is
  // taken; one above what libcurl can hold (2,147,483 s) bounds the request
  // to that.
  void SetTimeout(unsigned long seconds);

  // POSTs `body` (binary-safe) to `url` as application/x-www-form-urlencoded
  // and writes the first kResponseLimit bytes of the response body into
  // `out` as they arrive; the rest is read and dropped, so the request ends
  // as it would otherwise, status included. The body is sent
  // from `body` itself, which must stay unchanged until Post returns.
  // Throws when no response is obtained (refused, TLS failure, time-out,
  // reset) and, unless AcceptAnyResponse was called, for a status >= 400.
  void Post(const std::string& url, const std::string& body, std::ostream& out);

  // The status code of the last response; 0 before any.
  int Status() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool accept_any_ = false;
  int status_ = 0;
};

}  // namespace vand_rpc
