#include "vand/str.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "vand/error.h"

namespace str {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Below this a buffer is left to the allocator as it comes.
constexpr std::size_t kHugePageThreshold = 8U << 20;
constexpr std::size_t kPageSize = 4096;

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

void Reserve(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  text.reserve(capacity);
  if (capacity < kHugePageThreshold) return;
  // The pages of a fresh large allocation are not touched yet: advise the
  // part beyond what the string holds. Only advice; a refusal changes nothing.
  char* const begin = text.data() + text.size();
  const std::size_t room = text.capacity() - text.size();
  const std::size_t skip = (kPageSize - reinterpret_cast<std::uintptr_t>(begin) % kPageSize) % kPageSize;
  if (room > skip) ::madvise(begin + skip, room - skip, MADV_HUGEPAGE);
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
