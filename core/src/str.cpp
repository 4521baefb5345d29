#include "vand/str.h"

#include <sys/random.h>

#include <cerrno>

#include "vand/error.h"

namespace str {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string Random(unsigned long size) {
  std::string bytes(size, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + used, bytes.size() - used, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vand_error::FromErrno("get random bytes from", "getrandom", errno);
    }
    used += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

namespace hex {

std::string Encode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* dst = out.data();
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    *dst++ = kLowerHex[byte >> 4];
    *dst++ = kLowerHex[byte & 0xF];
  }
  return out;
}

}  // namespace hex

}  // namespace str
