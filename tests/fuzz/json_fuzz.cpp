// Parses arbitrary bytes; whatever parses must encode in both dialects to
// text that parses back to the same value and encodes to the same text again.
#include "json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tarnik::json;

// The detail is printed with an explicit length because a string_view need not end in a NUL; abort
// turns the failed check into a crash the fuzzer records.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Strict UTF-8 check written independently of the codec's decoder.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t cp = 0;
    // A byte below 0x80 is a whole character; otherwise the lead byte's high bits give the length
    // and its low bits start the code point, and stray continuation bytes or bytes from 0xF8 up
    // are rejected as leads.
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by length, this rejects overlong forms: C0 AF decodes to 0x2F, below the two-byte
    // minimum 0x80; the same test rejects values past U+10FFFF and encoded surrogates such as ED
    // A0 80, which decodes to 0xD800.
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Walks the tree with an explicit stack instead of recursion, checking every string value and
// every object key; numbers, booleans and null are skipped.
void checkTexts(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (const std::string* s = v->text()) {
      if (!validUtf8(*s)) fail("string is not valid UTF-8", *s);
    } else if (const Array* a = v->array()) {
      for (const Value& child : *a) pending.push_back(&child);
    } else if (const Object* o = v->object()) {
      for (const auto& [key, child] : *o) {
        if (!validUtf8(key)) fail("key is not valid UTF-8", key);
        pending.push_back(&child);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result<Value> parsed = parse(input);
  if (!parsed) {
    if (parsed.error.empty()) fail("rejected without a message", input);
    return 0;
  }
  // Whatever bytes came in, the parsed strings and keys must be valid UTF-8.
  checkTexts(*parsed.value);

  // For each dialect: encode, parse back to an equal value, then encode again to identical text.
  for (const Dialect dialect : {Dialect::MacOS, Dialect::Windows}) {
    const std::string once = encode(*parsed.value, dialect);
    const Result<Value> again = parse(once);
    if (!again) fail("own output does not parse", again.error + " in " + once);
    if (!(*again.value == *parsed.value)) fail("own output parses to another value", once);
    const std::string twice = encode(*again.value, dialect);
    if (twice != once) fail("encoding is not stable", once + " then " + twice);
  }
  return 0;
}
