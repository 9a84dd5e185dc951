/*
 * Decodes and encodes UTF-8 one code point at a time. decode reads the lead byte to get the
 * sequence length and payload bits. It then checks each continuation byte against a range. For the
 * first continuation only, that range is narrowed to reject overlong forms, surrogates and values
 * past U+10FFFF. append writes the shortest encoding of a code point.
 */
#include "utf8.hpp"

namespace tarnik::utf8 {

Rune decode(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    // Reading past the end yields 0, which fails every continuation range, so a truncated sequence
    // becomes kBadByte.
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned b0 = at(i);
  if (b0 < 0x80) return {b0, 1};

  std::size_t extra = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 fall to the else branch because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kBadByte, 1};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned b = at(i + k);
    if (b < lo || b > hi) return {kBadByte, 1};
    // Example E2 82 AC: cp starts at 0x02, becomes (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    // Only the first continuation byte has narrowed bounds; later ones take the full 80..BF range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, extra + 1};
}

void append(std::string& out, char32_t cp) {
  // The thresholds pick one to four bytes; for example, U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 =
  // A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tarnik::utf8
