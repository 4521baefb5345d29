// The host identifier sent with every upload. It lives in one file (by
// default /etc/machine-id), which this command creates when it is missing and
// otherwise never changes.
#pragma once

#include <string>

namespace qorstat {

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
