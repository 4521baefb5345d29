// Fuzz target: str::Trim.
//
// The result must be a piece of the input, start and end with no ASCII white
// space, and be exactly the input less its leading and trailing white space
// as found by this file's own scan.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vand/str.h"

namespace {

// The ASCII white space: space, \t, \n, \v, \f, \r. NUL is not white space.
bool IsWhite(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string trimmed = str::Trim(input);

  Check(trimmed.size() <= input.size(), "the result is no longer than the input");
  if (!trimmed.empty()) {
    Check(!IsWhite(trimmed.front()), "the result does not start with white space");
    Check(!IsWhite(trimmed.back()), "the result does not end with white space");
  }

  // The independent answer: the first and one past the last byte that are not
  // white space.
  std::size_t first = input.size();
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!IsWhite(input[i])) {
      first = i;
      break;
    }
  }
  std::size_t last = first;
  for (std::size_t i = input.size(); i > first; --i) {
    if (!IsWhite(input[i - 1])) {
      last = i;
      break;
    }
  }
  const std::string_view expected = input.substr(first, last - first);
  Check(trimmed == expected, "the result is the input less its white space at both ends");

  // Being that piece of the input, the result is a substring of it: it
  // begins where the leading white space ends.
  Check(input.substr(first, trimmed.size()) == trimmed, "the result is a substring of the input");
  for (std::size_t i = 0; i < first; ++i) Check(IsWhite(input[i]), "only white space is cut at the start");
  for (std::size_t i = last; i < input.size(); ++i) Check(IsWhite(input[i]), "only white space is cut at the end");

  // Trimming twice changes nothing more.
  Check(str::Trim(trimmed) == trimmed, "Trim is idempotent");
  return 0;
}
