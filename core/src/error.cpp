#include "vand/error.h"

#include <cstring>

namespace vand_error {

Error WithReason(const std::string& operation, const std::string& object, const std::string& reason) {
  return Error("cannot " + operation + " '" + object + "': " + reason);
}

Error FromErrno(const std::string& operation, const std::string& object, int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return WithReason(operation, object, text);
}

}  // namespace vand_error
