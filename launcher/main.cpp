// The qorvandstat executable: loads the command's module from its own install
// location, calls qormain with the command line and returns its result. It is
// the one place where a failure that leaves qormain becomes a message on
// standard error and the exit status 2.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "qorstat_config.h"

namespace {

// Where the module lies, relative to the directory of this executable: the
// launcher of the build tree (built with QORSTAT_BUILD_TREE_LAUNCHER) loads
// the module beside it, the installed one the module of its own prefix.
#ifdef QORSTAT_BUILD_TREE_LAUNCHER
constexpr const char* kModuleDir = QORSTAT_BUILD_TREE_MODULE_DIR;
#else
constexpr const char* kModuleDir = QORSTAT_INSTALLED_MODULE_DIR;
#endif
constexpr const char* kModuleName = "qorvandstat.so";
constexpr int kFailed = 2;

using EntryFn = int (*)(int, char**);

void Report(const std::string& text) { std::fprintf(stderr, "qorvandstat: %s\n", text.c_str()); }

// The module's path, found from this executable's own path, never from the
// working directory or a library search path.
bool ModulePath(std::string& path) {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n < 0 || static_cast<std::size_t>(n) >= self.size()) {
    Report(std::string("cannot find the executable's own path: ") + std::strerror(n < 0 ? errno : ENAMETOOLONG));
    return false;
  }
  self.resize(static_cast<std::size_t>(n));
  path = self.substr(0, self.rfind('/') + 1) + kModuleDir + "/" + kModuleName;
  return true;
}

// Puts /dev/null on each of the standard descriptors 0, 1 and 2 that the
// caller left closed (a daemon or a job runner may): otherwise the next file
// opened takes the lowest free number, and what is written to that standard
// stream later, a message of this launcher's or of the C library's, lands in
// that file. The descriptors stay open for the process's life. False when
// /dev/null cannot be opened on one.
bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file. Should it fail, there is nowhere to say so.
  if (!OpenClosedStandardDescriptors()) return kFailed;
  // A write past the file size limit (ulimit -f) fails with EFBIG instead
  // of ending the process: the run then reports it and ends with status 2,
  // the statistics file in place, instead of being killed without a word.
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    Report(std::string("cannot ignore SIGXFSZ: ") + std::strerror(errno));
    return kFailed;
  }
  std::string path;
  if (!ModulePath(path)) return kFailed;
  // The handle is never given back with dlclose, on purpose: the module
  // stays loaded until the process ends, when its log channel and libcurl's
  // libraries are finalized all the same. Unloading them before that could
  // only cost time.
  void* const module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    Report("cannot load the module '" + path + "': " + ::dlerror());
    return kFailed;
  }
  void* symbol = ::dlsym(module, "qormain");
  if (symbol == nullptr) {
    Report("cannot find qormain in '" + path + "'");
    return kFailed;
  }
  const auto entry = reinterpret_cast<EntryFn>(symbol);
  try {
    return entry(argc, argv);
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("unknown failure");
  }
  return kFailed;
}
