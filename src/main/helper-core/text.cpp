/*
 * Small text helpers: a printf-like filler whose verbs all take the next argument as text, a trim
 * that strips Unicode white space from both ends, and a lowering of the first byte.
 */
#include "text.hpp"

#include <cctype>
#include <cstdint>

#include "utf8.hpp"

namespace tarnik {

std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the very end is copied as is; any other letter after '%' consumes the next
    // argument unchanged, so %s and %v behave alike and extra arguments are dropped.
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
  // Decodes by runes so multi-byte spaces such as U+3000 are found; the result is a view into s,
  // empty when s holds only spaces.
  for (std::size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s, i);
    if (!isUnicodeSpace(r.cp)) {
      if (!seenText) begin = i;
      seenText = true;
      end = i + r.size;
    }
    i += r.size;
  }
  return seenText ? s.substr(begin, end - begin) : std::string_view{};
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tarnik
