// The one JSON codec of the helper. Both programs must read and write exactly
// what the client expects, including the odd corners (case-folded keys, U+FFFD
// for broken text, numbers through a double), so no general-purpose library
// fits; this one is deliberately small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnik::json {

// The two programs write backspace and form feed differently; everything else
// about the output is the same.
enum class Dialect { MacOS, Windows };

struct Value;
using Array = std::vector<Value>;
// Members in the order they were written, duplicates kept: later ones win when
// a record is filled.
using Object = std::vector<std::pair<std::string, Value>>;

// A number keeps its literal text. Request parameters are normalised through a
// double (normalizeNumbers) before any handler sees them.
struct Number {
  std::string literal;

  bool operator==(const Number&) const = default;
};

struct Value {
  using Variant = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;
  Variant v{nullptr};

  Value() = default;
  // Value{Number{"1"}}, Value{std::string("x")}, Value{Object{}} and so on.
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && std::is_constructible_v<Variant, T>)
      Value(T&& x)
      : v(std::forward<T>(x)) {}

  // A parsed document may nest as deep as the parser allows, far deeper than
  // the implicit member-wise operations could recurse on a small thread stack,
  // so these walk the tree with an explicit stack instead.
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const Number* number() const { return std::get_if<Number>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const Object* object() const { return std::get_if<Object>(&v); }

  // Structural: same kinds, same literals and texts, members in the same order.
  bool operator==(const Value& other) const;
};

// Outcome of an operation that can fail with a message to report.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;

  explicit operator bool() const { return value.has_value(); }
  static Result fail(std::string message) { return Result{std::nullopt, std::move(message)}; }
};

// Parses exactly one JSON value, optionally surrounded by JSON white space.
// Strings come out as valid UTF-8: invalid bytes and lone surrogates become
// U+FFFD, escaped surrogate pairs are joined.
Result<Value> parse(std::string_view text);

// Rewrites every number as its value read into a double and written back in
// the shortest form that reads back to the same double. Returns the error for
// the first number (in document order) that a double cannot hold; numbers
// before it are already rewritten then.
std::optional<std::string> normalizeNumbers(Value& value);

// Shortest round-trip text of a double: plain notation for zero and for
// magnitudes in [1e-6, 1e21), exponent notation otherwise.
std::string formatDouble(double d);

// Compact encoding in member order.
std::string encode(const Value& value, Dialect dialect);
void appendString(std::string& out, std::string_view text, Dialect dialect);

// Parses an integer literal the way an integer record member accepts it:
// optional '-', digits only, within int64.
std::optional<int64_t> parseInteger(std::string_view literal);

// Compares an object key with an ASCII field name under Unicode simple case
// folding. Field names are ASCII, so only ASCII letters and the two non-ASCII
// characters that fold onto them (KELVIN SIGN onto k, LATIN SMALL LETTER LONG S
// onto s) can match.
bool keyMatches(std::string_view key, std::string_view fieldName);

}  // namespace tarnik::json
