#include "text.hpp"

#include <cctype>
#include <cstdint>

namespace tarnik {

std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next != args.end()) {
      out += *next++;
    } else {
      // A verb without a value shows up in the text rather than vanishing.
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as a one-byte
// character that is never white space.
struct Rune {
  uint32_t cp;
  std::size_t len;
};

Rune decodeAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {(c & 0x1Fu) << 6 | (b(1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {0xFFFD, 1};  // stands for "not white space"
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not space
  bool seenText = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeAt(s, i);
    if (!isUnicodeSpace(r.cp)) {
      if (!seenText) begin = i;
      seenText = true;
      end = i + r.len;
    }
    i += r.len;
  }
  return seenText ? s.substr(begin, end - begin) : std::string_view{};
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tarnik
