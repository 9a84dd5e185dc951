/*
 * Converts text between UTF-8 and UTF-16 by hand. utf8ToUtf16 decodes one rune at a time with
 * utf8::decode and emits one or two code units. utf16ToUtf8 joins surrogate pairs and encodes each
 * code point with utf8::append. eventText builds on utf8ToUtf16. Malformed input becomes U+FFFD
 * rather than an error.
 */
#include "wide_text.hpp"

#include <cstdint>

#include "utf8.hpp"

namespace tarnik::win {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Code points from U+10000 up become a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, giving 0xD83D then 0xDE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 input has bytes, so this reserve is an upper
  // bound.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::decode(text, i);
    if (r.cp == utf8::kBadByte) {
      out += kReplacement;
    } else {
      appendUtf16(out, r.cp);
    }
    i += r.size;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // A high unit followed by a low unit is joined: 0xD83D then 0xDE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    utf8::append(out, c);
  }
  return out;
}

std::u16string eventText(std::string_view message) {
  std::u16string out = utf8ToUtf16(message);
  for (char16_t& c : out) {
    // Runs after conversion, so both literal NULs and any that decoding produced are replaced.
    if (c == 0) c = kReplacement;
  }
  return out;
}

}  // namespace tarnik::win
