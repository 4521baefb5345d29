// Reading the URL encoder's output back, strictly: shared by the string tests
// and the URL encoder's fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorstat_test {

// The bytes that the encoder leaves as they are (RFC 3986's unreserved set).
inline bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The value of an upper-case hex digit, or -1 (lower-case digits are not what
// the encoder makes).
inline int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that `text` encodes; nullopt unless it holds only what the
// encoder may produce: an unreserved byte as is, any other byte as %XX with
// upper-case hex digits (and never an unreserved byte so).
inline std::optional<std::string> DecodeUrl(std::string_view text) {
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
    const char byte = static_cast<char>(high * 16 + low);
    if (IsUnreserved(byte)) return std::nullopt;  // must have stayed as is
    out.push_back(byte);
    i += 2;
  }
  return out;
}

}  // namespace qorstat_test
