// Fuzz target: str::url::Encode, EncodeTo and EncodedSize.
//
// The encoding must hold only the unreserved characters and %XX escapes with
// upper-case hex digits (an unreserved byte never so), must decode back to
// the input (with the tests' strict decoder), must have the size EncodedSize
// announces, and EncodeTo must append to what the string already holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../support/url_decode.h"
#include "fuzz_check.h"
#include "vand/str.h"

using qorstat_test::DecodeUrl;
using qorstat_test::IsUnreserved;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = str::url::Encode(input);
  Check(encoded.size() == str::url::EncodedSize(input), "EncodedSize equals the size of the encoding");
  Check(encoded.size() >= input.size() && encoded.size() <= 3 * input.size(), "the encoding's size is in bounds");

  const std::optional<std::string> decoded = DecodeUrl(encoded);
  Check(decoded.has_value(), "the encoding holds only unreserved characters and %XX with upper-case hex");
  Check(*decoded == input, "the encoding decodes back to the input");

  // An unreserved byte stays itself, every other one takes three characters.
  std::size_t expected_size = 0;
  for (const char c : input) expected_size += IsUnreserved(c) ? 1 : 3;
  Check(encoded.size() == expected_size, "only the reserved bytes are escaped");

  // EncodeTo appends: the bytes already there stay, the encoding follows.
  const std::string_view head = input.substr(0, input.size() % 7);
  std::string appended(head);
  str::url::EncodeTo(appended, input);
  Check(appended.size() == head.size() + encoded.size(), "EncodeTo adds exactly the encoding");
  Check(std::string_view(appended).substr(0, head.size()) == head, "EncodeTo keeps what was there");
  Check(std::string_view(appended).substr(head.size()) == encoded, "EncodeTo appends the encoding");

  std::string empty_start;
  str::url::EncodeTo(empty_start, input);
  Check(empty_start == encoded, "EncodeTo into an empty string gives Encode's result");
  return 0;
}
