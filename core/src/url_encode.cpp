// Percent-encoding, the hot path of every upload: the whole statistics file
// goes through it on each try. The output is sized exactly once, then filled
// without a branch on the content (but for its last bytes); on x86 with SSSE3
// sixteen bytes are classified at once and every four of them expanded with
// one shuffle.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "vand/error.h"
#include "vand/str.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#if defined(__clang__)
// glibc 2.36's header spells the type of its functions _Bool, C's name for
// bool, which g++ takes in C++ and clang++ does not.
#define _Bool bool  // NOLINT(bugprone-reserved-identifier)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define VAND_URL_SIMD 1
#endif

namespace str::url {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr bool IsUnreserved(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The encoding of each byte value in one word: output bytes 0 to 2 in the low
// bytes, the output size (1 or 3) in the top byte. Copying the whole word and
// moving on by its size keeps the scalar loop free of branches.
constexpr std::array<std::uint32_t, 256> MakeEscapes() {
  std::array<std::uint32_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = IsUnreserved(c) ? (c | 1U << 24)
                               : ('%' | static_cast<unsigned>(kUpperHex[c >> 4]) << 8 |
                                  static_cast<unsigned>(kUpperHex[c & 0xF]) << 16 | 3U << 24);
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kEscapes = MakeEscapes();

// Writes the encoding of `in` at `dst`, exactly, byte by byte: for the last
// bytes of the output, where a whole word would not fit. Returns the end of
// what it wrote, or nullptr when the encoding does not fit before `end`.
char* EncodeExact(const unsigned char* in, std::size_t size, char* dst, const char* end) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t escape = kEscapes[in[i]];
    const std::uint32_t length = escape >> 24;
    if (end - dst < static_cast<std::ptrdiff_t>(length)) return nullptr;
    const char bytes[3] = {static_cast<char>(escape), static_cast<char>(escape >> 8), static_cast<char>(escape >> 16)};
    std::memcpy(dst, bytes, length);
    dst += length;
  }
  return dst;
}

// The same with a whole word stored per byte while at least a word of room is
// left before `end`, the end of the output.
char* EncodeScalar(const unsigned char* in, std::size_t size, char* dst, const char* end) {
  std::size_t i = 0;
  for (; i < size && end - dst >= 4; ++i) {
    const std::uint32_t escape = kEscapes[in[i]];
    std::memcpy(dst, &escape, sizeof escape);
    dst += escape >> 24;
  }
  return EncodeExact(in + i, size - i, dst, end);
}

std::size_t EscapedCountScalar(const unsigned char* in, std::size_t size) {
  std::size_t count = 0;
  // Bit 25 is the high bit of the output size in the top byte (3 = 0b11, 1 = 0b01): set just for escaped bytes.
  for (std::size_t i = 0; i < size; ++i) count += kEscapes[in[i]] >> 25;
  return count;
}

#ifdef VAND_URL_SIMD

// 0xFF in each byte of `v` that stays as it is, 0 where it must be escaped (SSE2).
inline __m128i KeepBytes(__m128i v) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // x - low < span, unsigned, as a signed compare of both sides flipped.
  const auto in_range = [&](__m128i x, char low, char span) {
    return _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(x, _mm_set1_epi8(low)), flip),
                          _mm_set1_epi8(static_cast<char>(span ^ 0x80)));
  };
  __m128i keep = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  keep = _mm_or_si128(keep, in_range(v, '0', 10));
  keep = _mm_or_si128(keep, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
  keep = _mm_or_si128(keep, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
  keep = _mm_or_si128(keep, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  return _mm_or_si128(keep, _mm_cmpeq_epi8(v, _mm_set1_epi8('~')));
}

// Bit i set when byte i of `v` must be escaped.
inline unsigned EscapeMask(__m128i v) { return ~static_cast<unsigned>(_mm_movemask_epi8(KeepBytes(v))) & 0xFFFFU; }

std::size_t EscapedCountSimd(const unsigned char* in, std::size_t size) {
  // Per-byte counters (a kept byte adds 0xFF, that is -1, to its counter),
  // folded into the total before any of them can wrap.
  const __m128i zero = _mm_setzero_si128();
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i + 16 <= size) {
    __m128i counters = zero;
    for (int round = 0; round < 255 && i + 16 <= size; ++round, i += 16) {
      counters = _mm_sub_epi8(counters, KeepBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    }
    const __m128i sums = _mm_sad_epu8(counters, zero);
    kept += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  return (i - kept) + EscapedCountScalar(in + i, size - i);
}

// For four input bytes laid out as [c0..c3, hi0..hi3, lo0..lo3, '%' x4] and
// the mask of those to escape, the shuffle that writes their encoding, and
// its length.
struct Expand {
  std::array<std::array<char, 16>, 16> shuffle;
  std::array<std::uint8_t, 16> size;
};

constexpr Expand MakeExpand() {
  Expand table{};
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::array<char, 16> pattern{};
    for (char& p : pattern) p = static_cast<char>(0x80);
    unsigned at = 0;
    for (unsigned j = 0; j < 4; ++j) {
      if (mask & (1U << j)) {
        pattern[at++] = 12;
        pattern[at++] = static_cast<char>(4 + j);
        pattern[at++] = static_cast<char>(8 + j);
      } else {
        pattern[at++] = static_cast<char>(j);
      }
    }
    table.shuffle[mask] = pattern;
    table.size[mask] = static_cast<std::uint8_t>(at);
  }
  return table;
}
constexpr Expand kExpand = MakeExpand();

__attribute__((target("ssse3"))) inline char* Emit(char* dst, __m128i source, unsigned mask) {
  const __m128i pattern = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExpand.shuffle[mask].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(source, pattern));
  return dst + kExpand.size[mask];
}

// A block of sixteen bytes writes at most 48, in stores that end at most 52
// bytes after its start.
constexpr std::ptrdiff_t kBlockRoom = 64;

__attribute__((target("ssse3"))) char* EncodeSimd(const unsigned char* in, std::size_t size, char* dst,
                                                  const char* end) {
  const __m128i hex = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUpperHex));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i percent = _mm_set1_epi8('%');
  std::size_t i = 0;
  for (; i + 16 <= size && end - dst >= kBlockRoom; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const unsigned mask = EscapeMask(v);
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
      dst += 16;
      continue;
    }
    const __m128i hi = _mm_shuffle_epi8(hex, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i lo = _mm_shuffle_epi8(hex, _mm_and_si128(v, nibble));
    // Words of four bytes: [v, hi] and [lo, '%'] pairs, then one group each.
    const __m128i v_hi_low = _mm_unpacklo_epi32(v, hi);
    const __m128i lo_pct_low = _mm_unpacklo_epi32(lo, percent);
    const __m128i v_hi_high = _mm_unpackhi_epi32(v, hi);
    const __m128i lo_pct_high = _mm_unpackhi_epi32(lo, percent);
    dst = Emit(dst, _mm_unpacklo_epi64(v_hi_low, lo_pct_low), mask & 0xF);
    dst = Emit(dst, _mm_unpackhi_epi64(v_hi_low, lo_pct_low), (mask >> 4) & 0xF);
    dst = Emit(dst, _mm_unpacklo_epi64(v_hi_high, lo_pct_high), (mask >> 8) & 0xF);
    dst = Emit(dst, _mm_unpackhi_epi64(v_hi_high, lo_pct_high), mask >> 12);
  }
  return EncodeScalar(in + i, size - i, dst, end);
}

// glibc's dynamic loader has read the CPU's features once already, before
// any program code runs; reading its copy spares the CPUID instructions that
// __builtin_cpu_supports would run again, each a trap under a hypervisor.
const bool kHasSsse3 = CPU_FEATURE_ACTIVE(SSSE3);

#endif

std::size_t EscapedCount(const unsigned char* in, std::size_t size) {
#ifdef VAND_URL_SIMD
  return EscapedCountSimd(in, size);
#else
  return EscapedCountScalar(in, size);
#endif
}

// Writes the encoding of `in` into [dst, end) and returns the end of what it
// wrote, or nullptr when the encoding does not fit; nothing is written at or
// after `end` either way.
char* EncodeInto(const unsigned char* in, std::size_t size, char* dst, const char* end) {
#ifdef VAND_URL_SIMD
  if (kHasSsse3) return EncodeSimd(in, size, dst, end);
#endif
  return EncodeScalar(in, size, dst, end);
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::size_t EncodedSize(std::string_view bytes) { return bytes.size() + 2 * EscapedCount(Bytes(bytes), bytes.size()); }

void EncodeTo(std::string& out, std::string_view bytes) { EncodeTo(out, bytes, EncodedSize(bytes)); }

void EncodeTo(std::string& out, std::string_view bytes, std::size_t encoded_size) {
  // Exactly the room the encoding takes: a body reserved for it is never
  // reallocated. The wide stores stop short of the end, so a size that is
  // too small is found without writing past the room.
  const std::size_t start = out.size();
  out.resize(start + encoded_size);
  const char* const end = out.data() + out.size();
  if (EncodeInto(Bytes(bytes), bytes.size(), out.data() + start, end) != end) {
    out.resize(start);
    throw vand_error::Error("cannot URL-encode " + std::to_string(bytes.size()) + " bytes into " +
                            std::to_string(encoded_size) + ": that is not the size of their encoding");
  }
}

std::string Encode(std::string_view bytes) {
  std::string out;
  EncodeTo(out, bytes);
  return out;
}

}  // namespace str::url
