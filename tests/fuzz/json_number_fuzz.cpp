// Number normalisation against the C library's strtod as an independent
// reader, and formatDouble on raw bit patterns.
#include "json.hpp"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace tarnik::json;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Reads the whole text as a double with from_chars and aborts on an error or trailing characters;
// returning the raw bits makes 0 and -0 compare unequal.
uint64_t bitsOf(std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) fail("not a readable double", text);
  return std::bit_cast<uint64_t>(d);
}

// Every finite double: its text is a JSON number that reads back bit for bit
// and is left alone by normalisation.
void checkDouble(double d) {
  // Infinities and NaN have no JSON form, so only finite values are checked.
  if (!std::isfinite(d)) return;
  const std::string text = formatDouble(d);
  if (bitsOf(text) != std::bit_cast<uint64_t>(d)) fail("formatDouble does not round-trip", text);
  Result<Value> r = parse(text);
  // The text must parse as a single Number whose literal is exactly that text.
  if (!r || !(*r.value == Value{Number{text}})) fail("formatDouble is not a JSON number", text);
  if (auto error = normalizeNumbers(*r.value)) fail("normalising formatDouble failed", *error);
  // Normalising must leave the literal unchanged, so formatDouble output is already in normal
  // form.
  if (r.value->number()->literal != text) fail("formatDouble is not normal", text);
}

// Walks the original and the normalised tree side by side.
void checkNormalised(const Value& original, const Value& normalised) {
  // Walks both trees in parallel with an explicit stack of pairs; the kind check stops the walk at
  // the first node whose kind differs.
  std::vector<std::pair<const Value*, const Value*>> pending{{&original, &normalised}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->v.index() != b->v.index()) fail("normalising changed a kind", "");
    if (const Number* n = a->number()) {
      const std::string& literal = n->literal;
      errno = 0;
      // strtod serves as the independent reader: the normalised literal must give the same bits as
      // strtod gives for the original, so an underflow such as 1e-400 must come out as 0.
      const double expected = std::strtod(literal.c_str(), nullptr);
      // Normalisation succeeded, so no original literal may overflow to infinity.
      if (std::isinf(expected)) fail("normalising accepted an overflow", literal);
      if (bitsOf(b->number()->literal) != std::bit_cast<uint64_t>(expected)) {
        fail("normalised number differs from strtod", literal + " -> " + b->number()->literal);
      }
    } else if (const Array* x = a->array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*b->array())[i]);
    } else if (const Object* x = a->object()) {
      for (std::size_t i = 0; i < x->size(); ++i) {
        pending.emplace_back(&(*x)[i].second, &(*b->object())[i].second);
      }
    } else if (!(*a == *b)) {
      fail("normalising changed a non-number", "");
    }
  }
}

// True if any number literal reads as infinity with strtod, such as 1e400; walks with an explicit
// stack like the checks above.
bool anyOverflow(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (const Number* n = v->number()) {
      if (std::isinf(std::strtod(n->literal.c_str(), nullptr))) return true;
    } else if (const Array* a = v->array()) {
      for (const Value& child : *a) pending.push_back(&child);
    } else if (const Object* o = v->object()) {
      for (const auto& member : *o) pending.push_back(&member.second);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The first eight bytes, taken as raw double bits, reach every sign and exponent including
  // subnormals; shorter inputs skip this check.
  if (size >= sizeof(double)) {
    uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    checkDouble(std::bit_cast<double>(bits));
  }

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result<Value> parsed = parse(input);
  if (!parsed) return 0;
  // Normalised in a copy so the original tree stays for comparison.
  Value normalised = *parsed.value;
  if (auto error = normalizeNumbers(normalised)) {
    // rfind at position 0 is a prefix test: overflow is the only error expected on text the parser
    // accepted, and it must stem from a literal that strtod reads as infinity.
    if (error->rfind("cannot unmarshal number ", 0) != 0) fail("unexpected error", *error);
    if (!anyOverflow(*parsed.value)) fail("rejected without an overflow", *error);
    return 0;
  }
  checkNormalised(*parsed.value, normalised);

  // Normal form is a fixed point.
  const std::string text = encode(normalised, Dialect::MacOS);
  Result<Value> again = parse(text);
  if (!again) fail("normalised output does not parse", again.error);
  if (auto error = normalizeNumbers(*again.value)) fail("renormalising failed", *error);
  // Re-normalising the re-parsed output must not change its encoding.
  if (encode(*again.value, Dialect::MacOS) != text) fail("normalising is not idempotent", text);
  return 0;
}
