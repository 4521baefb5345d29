#include "vand/rpc.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>

#include "qorstat_config.h"
#include "vand/error.h"

namespace vand_rpc {
namespace {

// CA bundle that verifies peers; empty means libcurl's default store.
constexpr const char* kCaFile = QORSTAT_CA_FILE;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode rc = ::curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw vand_error::WithReason("set up", "libcurl", ::curl_easy_strerror(rc));
  });
}

// Where the response body of one Post goes: the caller's stream, and how
// much of the body it may still take.
struct ResponseSink {
  std::ostream* out;
  size_t room;
};

// Appends what libcurl receives to the ResponseSink passed as `sink` while
// it has room, and drops the rest. Returning less than asked makes libcurl
// stop with CURLE_WRITE_ERROR, so dropped bytes count as taken.
size_t WriteToStream(char* data, size_t size, size_t count, void* sink) {
  auto* response = static_cast<ResponseSink*>(sink);
  const size_t bytes = size * count;
  const size_t kept = std::min(bytes, response->room);
  if (kept > 0) {
    response->out->write(data, static_cast<std::streamsize>(kept));
    if (!*response->out) return 0;
    response->room -= kept;
  }
  return bytes;
}

// Name look-ups honour the time-out only when libcurl resolves names in a
// thread of its own (or through c-ares): the AsynchDNS feature.
// https://curl.se/libcurl/c/curl_version_info.html
void RequireAsynchronousResolver() {
  const curl_version_info_data* info = ::curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_ASYNCHDNS) == 0) {
    throw vand_error::WithReason("set up", "libcurl",
                                 "it has no asynchronous name resolver (AsynchDNS), so a name look-up could "
                                 "outlast the time-out");
  }
}

}  // namespace

// Owns the easy handle, its header list and its error buffer. It lives on the
// heap, so the buffer's address, which libcurl keeps, survives a move of the
// HttpQuery.
struct HttpQuery::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};

  Handle() = default;
  ~Handle() {
    if (easy != nullptr) ::curl_easy_cleanup(easy);
    if (headers != nullptr) ::curl_slist_free_all(headers);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  template <typename T>
  void Set(CURLoption option, T value, const char* name) {
    const CURLcode rc = ::curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK) throw vand_error::WithReason("set the libcurl option", name, ::curl_easy_strerror(rc));
  }

  void AddHeader(const char* header) {
    curl_slist* list = ::curl_slist_append(headers, header);
    if (list == nullptr) throw vand_error::WithReason("add the header", header, "out of memory");
    headers = list;
  }
};

HttpQuery::HttpQuery() : handle_(std::make_unique<Handle>()) {
  GlobalInit();
  RequireAsynchronousResolver();
  Handle& h = *handle_;
  h.easy = ::curl_easy_init();
  if (h.easy == nullptr) throw vand_error::WithReason("set up", "libcurl", "curl_easy_init failed");

  // https://curl.se/libcurl/c/CURLOPT_ERRORBUFFER.html
  h.Set(CURLOPT_ERRORBUFFER, h.error.data(), "CURLOPT_ERRORBUFFER");
  // The client runs inside its host's process: no signals (SIGALRM for
  // time-outs, SIGPIPE). Name look-ups still time out through libcurl's
  // threaded resolver. https://curl.se/libcurl/c/CURLOPT_NOSIGNAL.html
  h.Set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  // Only https, and no redirects to follow.
  h.Set(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR");
  h.Set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "CURLOPT_REDIR_PROTOCOLS_STR");
  h.Set(CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
  // Always verify the peer and its name, with TLS 1.2 at least.
  h.Set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
  h.Set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
  h.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "CURLOPT_SSLVERSION");
  if (kCaFile[0] != '\0') h.Set(CURLOPT_CAINFO, kCaFile, "CURLOPT_CAINFO");
  h.Set(CURLOPT_WRITEFUNCTION, &WriteToStream, "CURLOPT_WRITEFUNCTION");
  // An empty "Expect:" sends a large body at once instead of waiting for a
  // "100 Continue" answer.
  h.AddHeader("Content-Type: application/x-www-form-urlencoded");
  h.AddHeader("Expect:");
  h.Set(CURLOPT_HTTPHEADER, h.headers, "CURLOPT_HTTPHEADER");
}

HttpQuery::~HttpQuery() = default;
HttpQuery::HttpQuery(HttpQuery&& other) noexcept = default;
HttpQuery& HttpQuery::operator=(HttpQuery&& other) noexcept = default;

void HttpQuery::AcceptAnyResponse() { accept_any_ = true; }

void HttpQuery::SetTimeout(unsigned long seconds) {
  if (!handle_) throw vand_error::WithReason("set the time-out of", "HttpQuery", "moved-from client");
  // libcurl keeps the time-out in milliseconds in an int and refuses a
  // longer one as a bad argument: a longer bound is cut to the longest it
  // takes, about 24.8 days. https://curl.se/libcurl/c/CURLOPT_TIMEOUT.html
  constexpr unsigned long kLongest = INT_MAX / 1000;
  const long bounded = static_cast<long>(std::min(seconds, kLongest));
  handle_->Set(CURLOPT_TIMEOUT, bounded, "CURLOPT_TIMEOUT");
}

void HttpQuery::Post(const std::string& url, const std::string& body, std::ostream& out) {
  if (!handle_) throw vand_error::WithReason("post to", url, "moved-from client");
  Handle& h = *handle_;
  status_ = 0;
  h.error[0] = '\0';
  h.Set(CURLOPT_URL, url.c_str(), "CURLOPT_URL");
  // POSTFIELDS points at the caller's body without copying it.
  h.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()), "CURLOPT_POSTFIELDSIZE_LARGE");
  h.Set(CURLOPT_POSTFIELDS, body.data(), "CURLOPT_POSTFIELDS");
  ResponseSink sink{&out, kResponseLimit};
  h.Set(CURLOPT_WRITEDATA, static_cast<void*>(&sink), "CURLOPT_WRITEDATA");

  const CURLcode rc = ::curl_easy_perform(h.easy);
  // Forget the caller's buffers: they need not outlive this call.
  h.Set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr), "CURLOPT_POSTFIELDS");
  h.Set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr), "CURLOPT_WRITEDATA");
  if (rc != CURLE_OK) {
    const std::string reason = h.error[0] != '\0' ? h.error.data() : ::curl_easy_strerror(rc);
    throw vand_error::WithReason("post to", url, reason);
  }

  long code = 0;
  const CURLcode info = ::curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
  if (info != CURLE_OK) throw vand_error::WithReason("read the status of", url, ::curl_easy_strerror(info));
  status_ = static_cast<int>(code);
  if (!accept_any_ && status_ >= 400) {
    throw vand_error::WithReason("post to", url, "the server answered with status " + std::to_string(status_));
  }
}

int HttpQuery::Status() const { return status_; }

}  // namespace vand_rpc
