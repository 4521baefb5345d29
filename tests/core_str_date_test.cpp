// The core library's string helpers and points in time.
#include <time.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "url_decode.h"
#include "vand/date.h"
#include "vand/str.h"

namespace qorstat_test {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- hex

TEST(StrHex, EncodesTwoLowercaseDigitsPerByte) {
  // The s suffix keeps bytes after an embedded NUL: a plain "\x00\xff" would convert to an empty
  // string, since the conversion stops at the first NUL.
  struct Case {
    std::string bytes;
    std::string hex;
  } const cases[] = {
      {"", ""}, {"\x00\xff"s, "00ff"}, {"abc", "616263"}, {"\x0f\xf0\xab\xcd"s, "0ff0abcd"}, {"\x00\x00"s, "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(str::hex::Encode(c.bytes), c.hex);
  }
  // All 256 byte values go through one call, and the expected text comes from snprintf, so the
  // encoder is not checked against itself.
  std::string all;
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    // Room for two digits and the NUL that snprintf adds; b stops at 255, "ff", so the output is
    // never cut.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    expected += digits;
  }
  EXPECT_EQ(str::hex::Encode(all), expected);
}

// ---------------------------------------------------------------- url

TEST(StrUrl, EncodesAllButTheUnreservedCharacters) {
  // A percent sign is itself escaped, so "100%" gives "100%25" and decoding stays unambiguous. The
  // digits are uppercase here, unlike those of str::hex::Encode.
  struct Case {
    std::string bytes;
    std::string encoded;
  } const cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"100%", "100%25"},
      {"\0"s, "%00"},
      {"\xff", "%FF"},
      {"/path/x", "%2Fpath%2Fx"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"?#[]@!$'()*,;:", "%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B%3A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(str::url::Encode(c.bytes), c.encoded);
    // EncodedSize has to agree with Encode to the byte, because the EncodeTo overload that takes a
    // size refuses any other value.
    EXPECT_EQ(str::url::EncodedSize(c.bytes), c.encoded.size());
  }
}

TEST(StrUrl, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The descending run puts each value at a second place in a sixteen-byte block: byte 65 stands
  // at index 65, place 1, and again at index 446, place 14.
  for (int b = 255; b >= 0; --b) all.push_back(static_cast<char>(b));
  const std::string encoded = str::url::Encode(all);
  EXPECT_EQ(str::url::EncodedSize(all), encoded.size());
  const std::optional<std::string> decoded = DecodeUrl(encoded);
  // Reading an empty optional is undefined, so a failed decode has to end the test here.
  ASSERT_TRUE(decoded) << encoded;
  EXPECT_EQ(*decoded, all);
  // Each byte alone: itself exactly when unreserved, else three characters.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string one(1, static_cast<char>(b));
    // The three characters are the percent sign and two hex digits.
    EXPECT_EQ(str::url::Encode(one).size(), IsUnreserved(static_cast<char>(b)) ? 1u : 3u);
    EXPECT_EQ(str::url::EncodedSize(one), str::url::Encode(one).size());
  }
}

TEST(StrUrl, LongInputsOfEveryMixRoundTrip) {
  // Long enough for the wide paths of the encoder and for its counters to be
  // folded several times, at every offset of a sixteen-byte block.
  const std::string random = str::Random(1 << 20);
  // Random bytes mix kept and escaped ones, 'a' is kept throughout and a blank is escaped
  // throughout. The last mix changes from random to kept bytes and back at odd lengths, 140035
  // bytes in all, so the changes do not fall on block boundaries.
  const std::string mixes[] = {
      random,
      std::string(100000, 'a'),
      std::string(100000, ' '),
      random.substr(0, 70001) + std::string(70001, '~') + random.substr(70001, 33),
  };
  for (const std::string& mix : mixes) {
    // Offsets 0 to 15 cover each place in a block, and 16 comes back to the first with an input
    // one block shorter. The view copies nothing, so the start address really moves.
    for (std::size_t offset = 0; offset < 17; ++offset) {
      SCOPED_TRACE(testing::Message() << mix.size() << " bytes from offset " << offset);
      const std::string_view input = std::string_view(mix).substr(offset);
      const std::string encoded = str::url::Encode(input);
      EXPECT_EQ(str::url::EncodedSize(input), encoded.size());
      const std::optional<std::string> decoded = DecodeUrl(encoded);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(*decoded, input);
    }
  }
}

TEST(StrUrl, EncodeToAppends) {
  std::string out = "q=";
  str::url::EncodeTo(out, "a b");
  EXPECT_EQ(out, "q=a%20b");
  // Empty input must leave the text as it is, neither clearing it nor adding to it.
  str::url::EncodeTo(out, "");
  EXPECT_EQ(out, "q=a%20b");
  str::url::EncodeTo(out, "&r=~");
  EXPECT_EQ(out, "q=a%20b%26r%3D~");

  // Only the new bytes are encoded; what the string already holds stays, however long it is.
  std::string long_prefix(5000, 'x');
  str::url::EncodeTo(long_prefix, "\x01/");
  EXPECT_EQ(long_prefix, std::string(5000, 'x') + "%01%2F");
}

// ---------------------------------------------------------------- Trim

TEST(StrTrim, RemovesAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  } const cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"a b\tc", "a b\tc"},
      {"  inner  space  ", "inner  space"},
      {" \t\n\v\f\r", ""},
      {"x", "x"},
      {" x", "x"},
      {"x ", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"\0 x \0"s, "\0 x \0"s},
  };
  // Only the six ASCII white-space characters go. Byte 0xA0, a no-break space in Latin-1, stays,
  // and so does NUL, which also shields the blanks inside it from trimming.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(str::Trim(c.text), c.trimmed);
  }
}

// ---------------------------------------------------------------- Random

TEST(StrRandom, GivesTheSizeAskedFor) {
  EXPECT_EQ(str::Random(0), "");
  const std::string a = str::Random(16);
  const std::string b = str::Random(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(b.size(), 16u);
  // Two honest draws of 16 bytes agree with a chance of 1 in 2^128, so equality means the
  // generator repeats itself.
  EXPECT_NE(a, b);
}

TEST(StrRandom, CoversTheWholeByteRange) {
  // In 65536 bytes each value is expected 256 times, so a missing one is no matter of luck.
  const std::string bytes = str::Random(64UL * 1024);
  ASSERT_EQ(bytes.size(), 64UL * 1024);
  std::array<int, 256> counts{};
  // Plain char may be signed; without the cast, bytes from 0x80 up would give negative indexes.
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  for (int b = 0; b < 256; ++b) EXPECT_GT(counts[b], 0) << "byte " << b << " never appeared";
}

// ---------------------------------------------------------------- dates

constexpr long kDay = 24L * 60 * 60;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Equality expressed through operator< alone: neither value comes before the other. It covers the
// nanoseconds as well as the seconds.
bool Same(const vand_date::AccurateDateTime& a, const vand_date::AccurateDateTime& b) { return !(a < b) && !(b < a); }

TEST(Date, SecondsOrderAndConvert) {
  // In each pair a is the earlier. The pair LONG_MIN and LONG_MAX would catch an order worked out
  // by subtraction, which overflows there.
  struct Case {
    long a;
    long b;
  } const cases[] = {
      {0, 1},
      {-1, 0},
      {1700000000, 1700000001},
      {2147483647, 2147483648L},         // past 32-bit seconds
      {10000000000L, 10000000000L + 1},  // year 2286
      {LONG_MIN, LONG_MIN + 1},
      {LONG_MAX - 1, LONG_MAX},
      {LONG_MIN, LONG_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " < " + std::to_string(c.b));
    const vand_date::DateTime a(c.a);
    const vand_date::DateTime b(c.b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < vand_date::DateTime(c.a));  // equal is not less
    EXPECT_TRUE(Same(a, vand_date::DateTime(c.a)));
    EXPECT_EQ(a.Seconds(), c.a);
    EXPECT_EQ(a.Nanos(), 0);
  }
}

TEST(Date, AddDaysMovesByWholeDays) {
  struct Case {
    long start;
    int days;
  } const cases[] = {
      {1700000000, -3}, {1700000000, 0},      {1700000000, 1}, {1700000000, 30},
      {0, 40000},       {1700000000, -40000}, {0, INT_MAX},    {0, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.days) + " days");
    // kDay is long, so the product is too: INT_MAX days make 185542587100800 seconds, far beyond
    // int but well within 64 bits.
    const long target = c.start + c.days * kDay;
    vand_date::DateTime moved(c.start);
    moved.AddDays(c.days);
    EXPECT_TRUE(Same(moved, vand_date::DateTime(target)));
    EXPECT_EQ(moved.Seconds(), target);
    EXPECT_EQ(moved.Nanos(), 0);
  }
  // Three days back, both ways of the comparison.
  vand_date::DateTime back(1700000000);
  // Three days are 259200 seconds, so the result is 1699740800; the checks below also try one
  // second to either side of it.
  back.AddDays(-3);
  EXPECT_FALSE(back < vand_date::DateTime(1700000000 - 259200));
  EXPECT_FALSE(vand_date::DateTime(1700000000 - 259200) < back);
  EXPECT_TRUE(back < vand_date::DateTime(1700000000 - 259200 + 1));
  EXPECT_TRUE(vand_date::DateTime(1700000000 - 259200 - 1) < back);

  // The part below the second is kept.
  const vand_date::DateTime now;
  vand_date::DateTime later = now;
  later.AddDays(1);
  EXPECT_EQ(later.Seconds() - now.Seconds(), kDay);
  EXPECT_EQ(later.Nanos(), now.Nanos());
  // Going forward and back restores the exact value, because neither step reaches an end of the
  // range.
  later.AddDays(-1);
  EXPECT_TRUE(Same(later, now));
}

TEST(Date, AddDaysSaturatesAtTheEndsOfTheRange) {
  // The expected seconds are written out rather than computed, since start + days * kDay would
  // itself overflow. From LONG_MAX - 10, one day would overshoot by 86390 seconds, so the result
  // is held at kMax.
  struct Case {
    long start;
    int days;
    std::int64_t seconds;
  } const cases[] = {
      {LONG_MAX - kDay, 1, kMax},  // lands exactly on the end
      {LONG_MIN + kDay, -1, kMin}, {LONG_MAX - 10, 1, kMax},    {LONG_MIN + 10, -1, kMin}, {LONG_MAX, INT_MAX, kMax},
      {LONG_MIN, INT_MIN, kMin},   {LONG_MAX, -1, kMax - kDay},  // the other way is no overflow
      {LONG_MIN, 1, kMin + kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.days) + " days");
    vand_date::DateTime moved(c.start);
    moved.AddDays(c.days);
    EXPECT_EQ(moved.Seconds(), c.seconds);
  }
  // Saturated, a value still orders with the others.
  vand_date::DateTime late(LONG_MAX - 10);
  late.AddDays(1);
  // The clamped value is still 10 seconds past its start, so the order holds even though the full
  // day did not fit.
  EXPECT_TRUE(vand_date::DateTime(LONG_MAX - 10) < late);
  vand_date::DateTime early(LONG_MIN + 10);
  early.AddDays(-1);
  EXPECT_TRUE(early < vand_date::DateTime(LONG_MIN + 10));
}

TEST(Date, NowIsTheRealTimeClock) {
  // Readings of the precise real-time clock; time() may lag it by a tick.
  struct timespec t0 {};
  struct timespec t1 {};
  ::clock_gettime(CLOCK_REALTIME, &t0);
  // This reading must stay between the two clock_gettime calls, as the checks below use them as
  // its lower and upper bounds.
  const vand_date::DateTime now;
  ::clock_gettime(CLOCK_REALTIME, &t1);
  EXPECT_FALSE(now < vand_date::DateTime(t0.tv_sec));
  // t1 may lie part way through its second, so only the next whole second is surely later than
  // now.
  EXPECT_TRUE(now < vand_date::DateTime(t1.tv_sec + 1));
  EXPECT_GE(now.Nanos(), 0);
  EXPECT_LT(now.Nanos(), 1000000000);
  // A present-day count of about 1.7e18 nanoseconds fits in 64 bits, whose limit is about 9.2e18.
  const auto ns = [](std::int64_t seconds, std::int64_t nanos) { return seconds * 1000000000 + nanos; };
  EXPECT_LE(ns(t0.tv_sec, t0.tv_nsec), ns(now.Seconds(), now.Nanos()));
  EXPECT_LE(ns(now.Seconds(), now.Nanos()), ns(t1.tv_sec, t1.tv_nsec));
  // Below the second counts in the order too.
  const vand_date::DateTime whole(static_cast<long>(now.Seconds()));
  EXPECT_FALSE(now < whole);
  // whole is now without its nanoseconds, so it is earlier unless they happen to be 0, when the
  // two are equal.
  EXPECT_EQ((whole < now), (now.Nanos() > 0));
}

}  // namespace
}  // namespace qorstat_test
