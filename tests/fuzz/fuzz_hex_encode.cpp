// Fuzz target: str::hex::Encode.
//
// The encoding must be twice as long as the input, hold lowercase hex digits
// only, and decode back to the input (with a decoder of this file's own).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vand/str.h"

namespace {

// The value of a lowercase hex digit, or -1.
int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = str::hex::Encode(input);
  Check(encoded.size() == 2 * input.size(), "the encoding is twice as long as the input");

  for (std::size_t i = 0; i < input.size(); ++i) {
    const int high = LowerHexValue(encoded[2 * i]);
    const int low = LowerHexValue(encoded[2 * i + 1]);
    Check(high >= 0 && low >= 0, "the encoding holds lowercase hex digits only");
    Check(high * 16 + low == static_cast<unsigned char>(input[i]), "the encoding decodes back to the input");
  }
  return 0;
}
