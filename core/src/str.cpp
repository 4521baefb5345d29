#include "vand/str.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "vand/error.h"

namespace str {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// True for the bytes that percent-encoding leaves as they are.
constexpr std::array<bool, 256> MakeUnreserved() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
  }
  return table;
}
constexpr std::array<bool, 256> kUnreserved = MakeUnreserved();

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

namespace url {

std::size_t EncodedSize(std::string_view bytes) {
  std::size_t size = 0;
  for (const char c : bytes) size += kUnreserved[static_cast<unsigned char>(c)] ? 1 : 3;
  return size;
}

void EncodeTo(std::string& out, std::string_view bytes) {
  // Size the output once, then fill it through a raw pointer.
  const std::size_t start = out.size();
  out.resize(start + EncodedSize(bytes));
  char* dst = out.data() + start;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (kUnreserved[byte]) {
      *dst++ = c;
    } else {
      dst[0] = '%';
      dst[1] = kUpperHex[byte >> 4];
      dst[2] = kUpperHex[byte & 0xF];
      dst += 3;
    }
  }
}

std::string Encode(std::string_view bytes) {
  std::string out;
  EncodeTo(out, bytes);
  return out;
}

}  // namespace url

}  // namespace str
