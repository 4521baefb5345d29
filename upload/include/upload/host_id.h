// The host identifier sent with every upload. It lives in one file (by
// default /etc/machine-id), which this command creates when it is missing and
// otherwise never changes.
#pragma once

#include <string>

namespace qorstat {

// Throws when the identifier file's path steps from an entry of a user other
// than root into one that someone else owns (vand_file::CheckPath): such a
// path is refused before anything is sent or removed, not taken for a try
// that failed.
void CheckHostIdPath();

// Creates the identifier file with 32 lowercase hex digits (16 random bytes),
// mode 0444, when no entry of that name exists. The file is published only if
// it still does not exist, so when two runs race, one identifier wins and
// both send it. A failure of the standard exception family while making or
// writing the identifier is dropped: each send try then fails reading it.
// Throws when the existence test fails.
void EnsureHostId();

// The identifier file's whole content without surrounding white space.
// Throws when the file cannot be read, so that no upload goes out without it.
std::string ReadHostId();

}  // namespace qorstat
