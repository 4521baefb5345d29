// The file descriptors this process holds open, to check that an operation
// closes every descriptor it opens.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace qorstat_test {

// Each open descriptor as "N -> what it refers to", in the order of N, read
// from /proc/self/fd; the descriptor of the listing itself is left out.
// Throws std::runtime_error when /proc/self/fd cannot be listed.
inline std::vector<std::string> OpenDescriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
  if (!dir) ThrowErrno("cannot list", "/proc/self/fd");
  const int own = ::dirfd(dir.get());
  std::vector<std::pair<int, std::string>> open;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    open.emplace_back(fd, n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n)));
  }
  std::sort(open.begin(), open.end());
  std::vector<std::string> shown;
  shown.reserve(open.size());
  for (const auto& [fd, target] : open) shown.push_back(std::to_string(fd) + " -> " + target);
  return shown;
}

}  // namespace qorstat_test
