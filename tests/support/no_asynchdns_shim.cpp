// Preloaded into a run of the command (LD_PRELOAD): libcurl as it would be
// without an asynchronous name resolver. curl_version_info reports every
// feature of the real libcurl except AsynchDNS. The real libcurl is the one
// the core library has loaded by the time the client is made; when it cannot
// be found, the shim ends the process, so that a test cannot pass on a
// missing answer instead of a missing feature.
#include <dlfcn.h>
#include <unistd.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

namespace {

using VersionInfo = curl_version_info_data* (*)(CURLversion);

[[noreturn]] void Fail(std::string_view why) {
  if (::write(STDERR_FILENO, why.data(), why.size()) < 0) std::abort();
  std::abort();
}

VersionInfo RealVersionInfo() {
  void* curl = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (curl == nullptr) Fail("no_asynchdns_shim: libcurl.so.4 is not loaded\n");
  auto* real = reinterpret_cast<VersionInfo>(::dlsym(curl, "curl_version_info"));
  if (real == nullptr) Fail("no_asynchdns_shim: libcurl.so.4 has no curl_version_info\n");
  return real;
}

}  // namespace

extern "C" curl_version_info_data* curl_version_info(CURLversion age) {
  static const VersionInfo real = RealVersionInfo();
  static curl_version_info_data without;
  curl_version_info_data* info = real(age);
  if (info == nullptr) Fail("no_asynchdns_shim: libcurl gives no version information\n");
  without = *info;
  without.features &= ~CURL_VERSION_ASYNCHDNS;
  return &without;
}
