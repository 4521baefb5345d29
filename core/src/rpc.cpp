#include "vand/rpc.h"

#include <dirent.h>
#include <fcntl.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>

#include "fd.h"
#include "qorstat_config.h"
#include "trust_store.h"
#include "vand/error.h"

namespace vand_rpc {
namespace {

// CA bundle that verifies peers; empty means the system trust store: its
// hashed directory kCaDir, or where that has no hash links, libcurl's default
// CA bundle.
constexpr const char* kCaFile = QORSTAT_CA_FILE;
constexpr const char* kCaDir = QORSTAT_CA_DIR;

// What the clients verify with: the build's trust store, or the one a test
// set (trust_store.h).
TrustStore& CurrentTrustStore() {
  static TrustStore store = DefaultTrustStore();
  return store;
}

// A name that OpenSSL's directory lookup reads: the hash of a certificate's
// subject name in eight lower-case hex digits, a dot and a sequence number
// (c_rehash(1), "openssl rehash"), as in 4042bcee.0. CRLs' links (.r0) are
// not certificates.
bool IsHashLink(std::string_view name) {
  constexpr size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + kHashDigits, is_hex) &&
         std::all_of(name.begin() + kHashDigits + 1, name.end(), is_digit);
}

// Whether `dir` holds at least one hash link. It reads the directory only
// up to the first one, in blocks of 1 KiB: on a host kept by
// update-ca-certificates a hash link comes within the first few entries,
// so the decision costs an open, one getdents64(2) and a close (about 30 µs
// for /etc/ssl/certs; the 32 KiB block of readdir(3) would list the whole
// directory, several times that). A directory that cannot be opened or read
// has none.
bool HasHashLinks(const char* dir) {
  const vand_detail::Fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  alignas(dirent64) std::array<char, 1024> block{};
  for (;;) {
    const ssize_t filled = ::getdents64(fd.Get(), block.data(), block.size());
    if (filled <= 0) return false;
    for (size_t at = 0; at < static_cast<size_t>(filled);) {
      // The record's length and name, by their offsets: the block holds
      // records of varying length, not an array of dirent64.
      unsigned short length = 0;
      std::memcpy(&length, block.data() + at + offsetof(dirent64, d_reclen), sizeof length);
      const char* name = block.data() + at + offsetof(dirent64, d_name);
      if (length <= offsetof(dirent64, d_name) || length > static_cast<size_t>(filled) - at) return false;
      if (IsHashLink(std::string_view(name, ::strnlen(name, length - offsetof(dirent64, d_name))))) return true;
      at += length;
    }
  }
}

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

TrustStore DefaultTrustStore() { return {.ca_file = kCaFile, .ca_dir = kCaDir, .default_bundle = nullptr}; }

void SetTrustStore(const TrustStore& store) { CurrentTrustStore() = store; }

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
  // What verifies the collector. A build with a CA file of its own trusts
  // that file. Otherwise the system's trust store: through its hashed
  // directory, where OpenSSL reads only the issuers that the peer's chain
  // names, with the CA bundle unset (libcurl sets its default one on every
  // handle, and OpenSSL would parse it whole before the handshake). A
  // directory without hash links (a trust store copied in by hand) gives
  // nothing to look up: then libcurl's default bundle, the same
  // certificates in one file, stays. In no case is verification turned off.
  // https://curl.se/libcurl/c/CURLOPT_CAINFO.html
  // https://curl.se/libcurl/c/CURLOPT_CAPATH.html
  const TrustStore& store = CurrentTrustStore();
  if (store.default_bundle != nullptr) {
    // A test's stand-in for libcurl's default bundle, in its place.
    h.Set(CURLOPT_CAINFO, store.default_bundle, "CURLOPT_CAINFO");
  }
  if (store.ca_file[0] != '\0') {
    h.Set(CURLOPT_CAINFO, store.ca_file, "CURLOPT_CAINFO");
  } else if (HasHashLinks(store.ca_dir)) {
    h.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CURLOPT_CAINFO");
    h.Set(CURLOPT_CAPATH, store.ca_dir, "CURLOPT_CAPATH");
  }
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
