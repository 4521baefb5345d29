// String helpers over byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace str {

// `size` bytes from the kernel's random source (getrandom), every byte value
// possible. Throws vand_error::Error when the kernel gives none.
std::string Random(unsigned long size);

// Makes room in `text` for `capacity` bytes in all. A large buffer is backed by
// huge pages where the kernel offers them, so that filling it takes far fewer
// page faults.
void Reserve(std::string& text, std::size_t capacity);

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at its ends.
std::string Trim(std::string_view text);

namespace hex {
// Two lowercase hex digits per byte.
std::string Encode(std::string_view bytes);
}  // namespace hex

namespace url {
// Percent-encoding: the unreserved characters A-Z a-z 0-9 - . _ ~ stay,
// every other byte (NUL included) becomes %XX with upper-case hex digits.
std::string Encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void EncodeTo(std::string& out, std::string_view bytes);
// The same for a caller that has counted already: `encoded_size` must be
// EncodedSize(bytes), and the content is not counted again. `out` is not
// reallocated when that room is reserved beyond its size. Throws
// vand_error::Error, with `out` as it was, when `encoded_size` is not the
// size of the encoding.
void EncodeTo(std::string& out, std::string_view bytes, std::size_t encoded_size);
// The length of the encoding of `bytes`.
std::size_t EncodedSize(std::string_view bytes);
}  // namespace url

}  // namespace str
