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
