// Reading an escaped log message back: the inverse of the log's escapes,
// shared by the log tests and the log-record fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorstat_test {

// The message that a record's escaped text stands for; nullopt when the
// text is not something the log writes ("\\", "\n", "\r", "\t", "\xHH" with
// upper-case hex digits for the other control bytes, and no raw control
// byte).
inline std::optional<std::string> UnescapeLogMessage(std::string_view text) {
  const auto is_control = [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_control(static_cast<unsigned char>(text[i]))) return std::nullopt;
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        static constexpr std::string_view kHex = "0123456789ABCDEF";
        if (i + 2 >= text.size()) return std::nullopt;
        const std::size_t high = kHex.find(text[i + 1]);
        const std::size_t low = kHex.find(text[i + 2]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        const auto value = static_cast<unsigned char>(high * 16 + low);
        if (!is_control(value)) return std::nullopt;  // written as itself, never escaped
        out.push_back(static_cast<char>(value));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace qorstat_test
