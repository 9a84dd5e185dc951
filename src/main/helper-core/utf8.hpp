// UTF-8 as the helper reads and writes it. Every text that reaches the client
// goes through one decoder, so the JSON codec, the white-space trim and the
// Windows wide-text conversion agree on what counts as a broken byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnik::utf8 {

// Marks a byte that does not start a valid UTF-8 sequence; outside Unicode so
// it never equals a real code point.
inline constexpr char32_t kBadByte = 0x110000;

struct Rune {
  char32_t cp;
  std::size_t size;
};

// Decodes one code point at s[i]. Anything that is not a complete, shortest,
// non-surrogate sequence up to U+10FFFF yields kBadByte with size 1, so the
// caller replaces exactly one byte and resynchronises on the next.
Rune decode(std::string_view s, std::size_t i);

void append(std::string& out, char32_t cp);

}  // namespace tarnik::utf8
