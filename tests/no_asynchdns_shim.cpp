// Preloaded into a run of the command (LD_PRELOAD): libcurl as it would be
// without an asynchronous name resolver. curl_version_info reports every
// feature of the real libcurl except AsynchDNS.
#include <curl/curl.h>
#include <dlfcn.h>

extern "C" curl_version_info_data* curl_version_info(CURLversion age) {
  using Real = curl_version_info_data* (*)(CURLversion);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_version_info"));
  static curl_version_info_data without;
  curl_version_info_data* info = real != nullptr ? real(age) : nullptr;
  if (info == nullptr) return nullptr;
  without = *info;
  without.features &= ~CURL_VERSION_ASYNCHDNS;
  return &without;
}
