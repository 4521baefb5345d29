// Canonical paths and the containment test on them, shared by the path
// queries (IsChild) and the contained read (ReadInside); private to the core
// library.
#pragma once

#include <string>

namespace vand_detail {

// The canonical absolute form of `path` (symbolic links and ".." resolved);
// empty when it names no entry (a component missing or not a directory, a
// name longer than the system allows, a loop of symbolic links). Throws
// vand_error::Error for any other failure.
std::string CanonicalPath(const std::string& path);

// True when the absolute path `child` lies strictly inside the canonical
// directory `parent`, compared by whole components: "/a/b" is inside "/a",
// "/ab" is not, and a directory is not inside itself.
bool LiesInside(const std::string& parent, const std::string& child);

}  // namespace vand_detail
