// str::url::EncodeTo with the size of the encoding given by the caller: it
// appends exactly the encoding into room reserved for it, without moving the
// string, and refuses a size that is not the encoding's, leaving the string
// as it was and writing nothing past the room.
#include <gtest/gtest.h>

#include <string>

#include "vand/error.h"
#include "vand/str.h"

namespace {

// Short inputs take the byte-by-byte path only; the long ones the wide paths
// too, and end on every kind of byte.
std::string Mixed(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>((i * 37 + i / 5) % 256));
  return text;
}

TEST(StrUrlSized, AppendsIntoReservedRoomWithoutMoving) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"unreserved", "abc-._~XYZ09"},
      {"escaped", "a b&c=%"},
      {"long mixed", Mixed(5000)},
      {"long unreserved", std::string(4099, 'q')},
      {"long escaped", std::string(4099, '/')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = str::url::EncodedSize(c.bytes);
    std::string out = "k=";
    out.reserve(out.size() + size);
    const char* const data = out.data();
    str::url::EncodeTo(out, c.bytes, size);
    EXPECT_EQ(out, "k=" + str::url::Encode(c.bytes));
    EXPECT_EQ(out.data(), data);
  }
}

TEST(StrUrlSized, WritesNothingPastAnExactlySizedRoom) {
  // Inputs of whole blocks of sixteen bytes and of blocks and a tail, whose
  // last block is escaped throughout (the longest encoding, 48 bytes), kept
  // throughout, or mixed, followed by a tail that is kept or escaped.
  struct Block {
    const char* name;
    std::string bytes;
  } const blocks[] = {
      {"escaped", std::string(16, '/')},
      {"kept", std::string(16, 'q')},
      {"mixed", Mixed(16)},
      {"escaped but for the last four", std::string(12, '/') + "qqqq"},
  };
  const std::size_t blocks_before_last[] = {0, 1, 4};
  for (const Block& last : blocks) {
    for (const std::size_t blocks_before : blocks_before_last) {
      for (std::size_t tail = 0; tail < 16; ++tail) {
        for (const char tail_byte : {'q', '/'}) {
          if (tail == 0 && tail_byte == '/') continue;
          const std::string bytes = Mixed(16 * blocks_before) + last.bytes + std::string(tail, tail_byte);
          SCOPED_TRACE(std::string(last.name) + " last block after " + std::to_string(blocks_before) + ", tail of " +
                       std::to_string(tail) + " '" + tail_byte + "'");
          const std::size_t size = str::url::EncodedSize(bytes);
          // The room is exact: what follows it, the string's terminating
          // NUL and a guard after it, stays as it was.
          std::string out = "k=";
          out.append(size + 1 + 64, '#');
          out.resize(2);
          str::url::EncodeTo(out, bytes, size);
          EXPECT_EQ(out, "k=" + str::url::Encode(bytes));
          EXPECT_EQ(std::string(out.data() + 2 + size, 1 + 64), '\0' + std::string(64, '#'));
        }
      }
    }
  }
}

TEST(StrUrlSized, RefusesASizeThatIsNotTheEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    long delta;  // added to the true size
  };
  const Case cases[] = {
      {"short one byte", "a b", -1},
      {"short all", "a b", -5},
      {"long one byte", "a b", 1},
      {"empty given room", "", 3},
      {"long input short one", Mixed(5000), -1},
      {"long input short a block", Mixed(5000), -64},
      {"long input long one", Mixed(5000), 1},
      {"long input half", std::string(4099, '/'), -6148},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = str::url::EncodedSize(c.bytes) + c.delta;
    // Nothing is written past the room: its terminating NUL, which the
    // string puts there when it grows, and a guard after it stay.
    std::string out = "k=";
    out.append(size + 1 + 64, '#');
    out.resize(2);
    EXPECT_THROW(str::url::EncodeTo(out, c.bytes, size), vand_error::Error);
    EXPECT_EQ(out, "k=");
    EXPECT_EQ(std::string(out.data() + 2 + size, 1 + 64), '\0' + std::string(64, '#'));
  }
}

}  // namespace
