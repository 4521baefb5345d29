// The one failure type of the core library. Every operation that cannot do
// its work throws vand_error::Error, whose text names the operation, the
// object (a path, a URL) and the reason given by the system or by libcurl.
#pragma once

#include <stdexcept>
#include <string>

namespace vand_error {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds "cannot <operation> '<object>': <strerror(err)>".
Error FromErrno(const std::string& operation, const std::string& object, int err);

// Builds "cannot <operation> '<object>': <reason>".
Error WithReason(const std::string& operation, const std::string& object, const std::string& reason);

}  // namespace vand_error
