// Fuzz target: str::url::Encode, EncodeTo and EncodedSize.
//
// The encoding must hold only the unreserved characters and %XX escapes with
// upper-case hex digits, must decode back to the input (with a decoder of
// this file's own), must have the size EncodedSize announces, and EncodeTo
// must append to what the string already holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vand/str.h"

namespace {

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The value of an upper-case hex digit, or -1.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding: nullopt for anything but unreserved characters
// and %XX with upper-case hex digits.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsUnreserved(c)) {
      out.push_back(c);
      continue;
    }
    if (c != '%' || i + 2 >= text.size()) return std::nullopt;
    const int high = UpperHexValue(text[i + 1]);
    const int low = UpperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = str::url::Encode(input);
  Check(encoded.size() == str::url::EncodedSize(input), "EncodedSize equals the size of the encoding");
  Check(encoded.size() >= input.size() && encoded.size() <= 3 * input.size(), "the encoding's size is in bounds");

  const std::optional<std::string> decoded = Decode(encoded);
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
