#include "json.hpp"

#include "utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace tarnik::json {
namespace {

// Same limit as the client's reader, so both sides refuse the same documents.
constexpr std::size_t kMaxDepth = 10000;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

using utf8::kBadByte;
using utf8::Rune;

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as the client's reader quotes it in syntax errors: the
// byte taken as a Latin-1 character, escaped the way Go quotes a rune.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = "'";
  switch (c) {
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    case '\\':
      q += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else if (c < 0x7F) {
        q += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else {
        utf8::append(q, c);
      }
  }
  q += '\'';
  return q;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Value> run() {
    Value value;
    if (!parseDocument(value)) return Result<Value>::fail(error_);
    return Result<Value>{std::move(value), {}};
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(in_[pos_]); }
  // A token cut short by the end of input is reported as if a space followed,
  // which is what the client's reader says in that case.
  unsigned char curOrSpace() const { return atEnd() ? ' ' : cur(); }

  void skipSpace() {
    while (!atEnd() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++pos_;
  }

  bool fail(unsigned char c, std::string_view context) {
    error_ = "invalid character " + quoteChar(c) + " ";
    error_ += context;
    return false;
  }
  bool failEnd() {
    error_ = "unexpected end of JSON input";
    return false;
  }

  bool parseString(std::string& out);
  bool parseEscape(std::string& out);
  bool peekEscapedUnit(char32_t& unit) const;
  bool parseNumber(std::string& literal);
  bool parseLiteral(std::string_view word);
  bool parseKey(std::string& key);
  bool parseDocument(Value& value);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool Parser::parseString(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    if (atEnd()) return failEnd();
    const unsigned char c = cur();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail(c, "in string literal");
    if (c == '\\') {
      if (!parseEscape(out)) return false;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    const Rune r = utf8::decode(in_, pos_);
    if (r.cp == kBadByte) {
      utf8::append(out, kReplacement);
    } else {
      out.append(in_.substr(pos_, r.size));
    }
    pos_ += r.size;
  }
}

bool Parser::peekEscapedUnit(char32_t& unit) const {
  if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
  unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hexValue(static_cast<unsigned char>(in_[pos_ + k]));
    if (h < 0) return false;
    unit = unit * 16 + static_cast<char32_t>(h);
  }
  return true;
}

bool Parser::parseEscape(std::string& out) {
  ++pos_;  // backslash
  const unsigned char c = curOrSpace();
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(c);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fail(c, "in string escape code");
  }
  ++pos_;
  if (c != 'u') {
    out += plain;
    return true;
  }

  char32_t cp = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned char h = curOrSpace();
    const int v = hexValue(h);
    if (v < 0) return fail(h, "in \\u hexadecimal character escape");
    cp = cp * 16 + static_cast<char32_t>(v);
    ++pos_;
  }
  if (cp >= 0xD800 && cp < 0xE000) {
    // Only a high surrogate directly followed by an escaped low one forms a
    // character; the escape after an unpaired high surrogate stays unread and
    // is decoded on its own.
    char32_t low = 0;
    if (cp < 0xDC00 && peekEscapedUnit(low) && low >= 0xDC00 && low < 0xE000) {
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      cp = kReplacement;
    }
  }
  utf8::append(out, cp);
  return true;
}

bool Parser::parseNumber(std::string& literal) {
  const std::size_t start = pos_;
  if (cur() == '-') {
    ++pos_;
    const unsigned char c = curOrSpace();
    if (!isDigit(c)) return fail(c, "in numeric literal");
  }
  // A leading zero ends the integer part; whatever digit follows is then
  // reported by the caller as trailing garbage.
  if (cur() == '0') {
    ++pos_;
  } else {
    while (!atEnd() && isDigit(cur())) ++pos_;
  }
  if (!atEnd() && cur() == '.') {
    ++pos_;
    const unsigned char c = curOrSpace();
    if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
    while (!atEnd() && isDigit(cur())) ++pos_;
  }
  if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (!atEnd() && (cur() == '+' || cur() == '-')) ++pos_;
    const unsigned char c = curOrSpace();
    if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
    while (!atEnd() && isDigit(cur())) ++pos_;
  }
  literal.assign(in_.substr(start, pos_ - start));
  return true;
}

bool Parser::parseLiteral(std::string_view word) {
  ++pos_;  // first letter, already matched by the caller
  for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
    const unsigned char c = curOrSpace();
    if (c != static_cast<unsigned char>(word[k])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      return fail(c, context);
    }
  }
  return true;
}

// Reads `"key" :` with the white space around the colon; stops at the value.
bool Parser::parseKey(std::string& key) {
  if (atEnd()) return failEnd();
  if (cur() != '"') return fail(cur(), "looking for beginning of object key string");
  key.clear();
  if (!parseString(key)) return false;
  skipSpace();
  if (atEnd()) return failEnd();
  if (cur() != ':') return fail(cur(), "after object key");
  ++pos_;
  return true;
}

// Iterative so that the nesting limit, not the thread's stack size, decides
// how deep a document may go.
bool Parser::parseDocument(Value& value) {
  struct Frame {
    Value container;
    std::string key;  // objects: key of the member whose value is being read
  };
  std::vector<Frame> open;

  for (;;) {
    skipSpace();
    if (atEnd()) return failEnd();
    const unsigned char c = cur();
    bool done = true;  // false when a container was opened and its first value follows
    switch (c) {
      case '[':
      case '{': {
        ++pos_;
        Frame frame;
        if (c == '[') {
          frame.container.v = Array{};
        } else {
          frame.container.v = Object{};
        }
        open.push_back(std::move(frame));
        if (open.size() > kMaxDepth) return fail(c, "exceeded max depth");
        skipSpace();
        if (!atEnd() && cur() == (c == '[' ? ']' : '}')) {
          ++pos_;
          value = std::move(open.back().container);
          open.pop_back();
        } else if (c == '{') {
          if (!parseKey(open.back().key)) return false;
          done = false;
        } else {
          done = false;
        }
        break;
      }
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        value.v = std::move(s);
        break;
      }
      case 't':
        if (!parseLiteral("true")) return false;
        value.v = true;
        break;
      case 'f':
        if (!parseLiteral("false")) return false;
        value.v = false;
        break;
      case 'n':
        if (!parseLiteral("null")) return false;
        value.v = nullptr;
        break;
      default: {
        if (c != '-' && !isDigit(c)) {
          return fail(c, "looking for beginning of value");
        }
        Number n;
        if (!parseNumber(n.literal)) return false;
        value.v = std::move(n);
      }
    }
    if (!done) continue;

    // Hand the finished value to its container, closing every container that
    // ends right after it, until one expects another value.
    for (;;) {
      skipSpace();
      if (open.empty()) {
        if (!atEnd()) {
          return fail(cur(), "after top-level value");
        }
        return true;
      }
      Frame& top = open.back();
      const bool isArray = top.container.array() != nullptr;
      if (isArray) {
        std::get<Array>(top.container.v).push_back(std::move(value));
      } else {
        std::get<Object>(top.container.v).emplace_back(std::move(top.key), std::move(value));
      }
      if (atEnd()) return failEnd();
      const unsigned char next = cur();
      if (next == ',') {
        ++pos_;
        if (!isArray) {
          skipSpace();
          if (!parseKey(top.key)) return false;
        }
        break;
      }
      if (next == (isArray ? ']' : '}')) {
        ++pos_;
        value = std::move(top.container);
        open.pop_back();
        continue;
      }
      return fail(next, isArray ? "after array element" : "after object key:value pair");
    }
  }
}

bool isNumberLiteral(std::string_view literal) {
  Result<Value> r = Parser(literal).run();
  return r && r.value->number() != nullptr && r.value->number()->literal == literal;
}

// Decimal exponent of the leading non-zero digit of a valid number literal
// (2 for "123", -3 for "0.001e0"), saturated far beyond any double's range.
// Only consulted for literals a double cannot hold, to tell huge from tiny.
int64_t leadingMagnitude(std::string_view literal) {
  std::size_t i = literal.front() == '-' ? 1 : 0;
  const std::size_t intStart = i;
  while (i < literal.size() && isDigit(static_cast<unsigned char>(literal[i]))) ++i;
  const std::size_t intEnd = i;

  constexpr int64_t kFar = int64_t{1} << 40;
  int64_t lead = -kFar;  // all zeros: treat as tiny
  for (std::size_t k = intStart; k < intEnd; ++k) {
    if (literal[k] != '0') {
      lead = static_cast<int64_t>(intEnd - 1 - k);
      break;
    }
  }
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < literal.size() && isDigit(static_cast<unsigned char>(literal[i]))) {
      if (lead == -kFar && literal[i] != '0') lead = -static_cast<int64_t>(i - fracStart + 1);
      ++i;
    }
  }
  int64_t exp = 0;
  if (i < literal.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      if (exp < kFar) exp = exp * 10 + (literal[i] - '0');
    }
    if (negative) exp = -exp;
  }
  if (lead < -kFar / 2) lead = -kFar / 2;
  if (lead > kFar / 2) lead = kFar / 2;
  return lead + exp;
}

bool isNonEmptyContainer(const Value& v) {
  if (const Array* a = v.array()) return !a->empty();
  if (const Object* o = v.object()) return !o->empty();
  return false;
}

// Copies a scalar; containers are handled by the callers, element by element.
void copyScalar(const Value& from, Value& to) {
  if (const bool* b = std::get_if<bool>(&from.v)) {
    to.v = *b;
  } else if (const Number* n = from.number()) {
    to.v = *n;
  } else if (const std::string* s = from.text()) {
    to.v = *s;
  } else {
    to.v = nullptr;
  }
}

}  // namespace

Value::Value(const Value& other) {
  // Each container gets all its (null) elements first, so the addresses
  // queued below stay valid while the elements are filled in.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const Array* a = from->array()) {
      Array& copy = to->v.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &copy[i]);
    } else if (const Object* o = from->object()) {
      Object& copy = to->v.emplace<Object>();
      copy.reserve(o->size());
      for (const auto& member : *o) copy.emplace_back(member.first, Value{});
      for (std::size_t i = 0; i < o->size(); ++i) {
        pending.emplace_back(&(*o)[i].second, &copy[i].second);
      }
    } else {
      copyScalar(*from, *to);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old content is torn down by ~Value, not by the variant's own
    // recursive assignment. This also keeps `other` alive when it is a
    // descendant of *this: moving the container keeps its element buffer.
    Value old(std::move(*this));
    v = std::move(other.v);
  }
  return *this;
}

Value::~Value() {
  // Nested containers are moved out into a flat list before anything is
  // destroyed, so every destructor below sees at most one level.
  auto detach = [](Value& from, std::vector<Value>& into) {
    if (Array* a = std::get_if<Array>(&from.v)) {
      for (Value& child : *a) {
        if (isNonEmptyContainer(child)) into.push_back(std::move(child));
      }
    } else if (Object* o = std::get_if<Object>(&from.v)) {
      for (auto& member : *o) {
        if (isNonEmptyContainer(member.second)) into.push_back(std::move(member.second));
      }
    }
  };
  if (!isNonEmptyContainer(*this)) return;
  std::vector<Value> pending;
  detach(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    detach(next, pending);
  }
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &other}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->v.index() != b->v.index()) return false;
    if (const Array* x = a->array()) {
      const Array& y = *b->array();
      if (x->size() != y.size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &y[i]);
    } else if (const Object* x = a->object()) {
      const Object& y = *b->object();
      if (x->size() != y.size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) {
        if ((*x)[i].first != y[i].first) return false;
        pending.emplace_back(&(*x)[i].second, &y[i].second);
      }
    } else if (const bool* x = std::get_if<bool>(&a->v)) {
      if (*x != std::get<bool>(b->v)) return false;
    } else if (const Number* x = a->number()) {
      if (*x != *b->number()) return false;
    } else if (const std::string* x = a->text()) {
      if (*x != *b->text()) return false;
    }
  }
  return true;
}

Result<Value> parse(std::string_view text) {
  return Parser(text).run();
}

std::optional<std::string> normalizeNumbers(Value& value) {
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (auto* n = std::get_if<Number>(&v->v)) {
      if (!isNumberLiteral(n->literal)) return "invalid number literal \"" + n->literal + "\"";
      const char* first = n->literal.data();
      const char* last = first + n->literal.size();
      double d = 0;
      const auto [end, ec] = std::from_chars(first, last, d);
      if (ec == std::errc::result_out_of_range && end == last && leadingMagnitude(n->literal) < 0) {
        // Too small for a double: reads as zero, keeping the sign.
        d = n->literal.front() == '-' ? -0.0 : 0.0;
      } else if (ec != std::errc() || end != last) {
        return "cannot unmarshal number " + n->literal + " into a float64";
      }
      n->literal = formatDouble(d);
    } else if (auto* a = std::get_if<Array>(&v->v)) {
      // Reverse push keeps document order, so the first bad number is reported.
      for (auto it = a->rbegin(); it != a->rend(); ++it) pending.push_back(&*it);
    } else if (auto* o = std::get_if<Object>(&v->v)) {
      for (auto it = o->rbegin(); it != o->rend(); ++it) pending.push_back(&it->second);
    }
  }
  return std::nullopt;
}

std::string formatDouble(double d) {
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  // NaN and infinities pass through as to_chars writes them; no parse yields them.
  if (sci.ec != std::errc() || !std::isfinite(d)) {
    return std::string(text);
  }

  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string out(text);
    // Exponents are written with at least two digits; the client writes e-7,
    // not e-07 (but keeps e+21).
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }

  // Plain notation built from the shortest digits, padded with zeros: fixed
  // to_chars would print the exact binary value of large numbers instead
  // (123456789012345683968 rather than 123456789012345680000).
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  if (magnitude == 0) return out + "0";
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  const int intDigits = exp + 1;  // digits before the point; <= 0 for |d| < 1
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-intDigits), '0');
    out += digits;
  } else if (static_cast<std::size_t>(intDigits) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(intDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(intDigits));
    out += '.';
    out.append(digits, static_cast<std::size_t>(intDigits));
  }
  return out;
}

void appendString(std::string& out, std::string_view text, Dialect dialect) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(text.substr(start, i - start)); };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // The Windows program's writer predates the short forms of these two.
        case '\b':
          out += dialect == Dialect::MacOS ? "\\b" : "\\u0008";
          break;
        case '\f':
          out += dialect == Dialect::MacOS ? "\\f" : "\\u000c";
          break;
        default:
          // Other controls, and the HTML-sensitive < > & as the client does.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const Rune r = utf8::decode(text, i);
    if (r.cp == kBadByte) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      flush();
      out += "\\u202";
      out += kHex[r.cp & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out += '"';
}

std::string encode(const Value& value, Dialect dialect) {
  std::string out;
  struct Open {
    const Value* v;
    std::size_t next;
  };
  std::vector<Open> open;  // explicit, like the parser: depth is not bounded by the stack
  auto put = [&](const Value& v) {
    if (v.isNull()) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&v.v)) {
      out += *b ? "true" : "false";
    } else if (const Number* n = v.number()) {
      out += n->literal;
    } else if (const std::string* s = v.text()) {
      appendString(out, *s, dialect);
    } else if (v.array()) {
      out += '[';
      open.push_back({&v, 0});
    } else {
      out += '{';
      open.push_back({&v, 0});
    }
  };

  put(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (const Array* a = top.v->array()) {
      if (top.next == a->size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (top.next > 0) out += ',';
      put((*a)[top.next++]);  // may grow `open`; `top` is not used after this
    } else {
      const Object& o = *top.v->object();
      if (top.next == o.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (top.next > 0) out += ',';
      const auto& member = o[top.next++];
      appendString(out, member.first, dialect);
      out += ':';
      put(member.second);
    }
  }
  return out;
}

std::optional<int64_t> parseInteger(std::string_view literal) {
  // from_chars takes an optional '-' and digits only: no '+', no blanks, no
  // fraction or exponent, and reports values outside int64.
  int64_t n = 0;
  const char* last = literal.data() + literal.size();
  const auto [end, ec] = std::from_chars(literal.data(), last, n);
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

bool keyMatches(std::string_view key, std::string_view fieldName) {
  // Simple case folding restricted to what can equal an ASCII character.
  auto fold = [](char32_t c) -> char32_t {
    if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
    if (c == 0x212A) return 'K';  // KELVIN SIGN
    if (c == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
    return c;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < fieldName.size()) {
    const Rune k = utf8::decode(key, i);
    const Rune f = utf8::decode(fieldName, j);
    if (fold(k.cp) != fold(f.cp)) return false;
    i += k.size;
    j += f.size;
  }
  return i == key.size() && j == fieldName.size();
}

}  // namespace tarnik::json
