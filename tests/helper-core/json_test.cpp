#include "json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::json {
namespace {

using namespace std::string_literals;

// U+FFFD repeated n times, as raw UTF-8.
std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

// Wraps core in depth copies of open and close: nested("[", "]", 2) is "[[]]", and nested with
// open {"": , close }, depth 2 and core 1 is {"":{"":1}}.
std::string nested(std::string_view open, std::string_view close, int depth,
                   std::string_view core = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += core;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Either `encoded` (compact MacOS output of the accepted value) or `error`
// (the exact message) is set.
struct SyntaxCase {
  std::string input;
  std::string encoded;
  std::string error;
};

TEST(JsonParse, AcceptsExactlyOneValueAndReportsTheFirstBadByte) {
  const std::string kEnd = "unexpected end of JSON input";
  const SyntaxCase cases[] = {
      // Top level and white space.
      {"null", "null", ""},
      {"true", "true", ""},
      {"false", "false", ""},
      {" \t\r\n[ 1 ,\r\n\t2 ]\r\n \t", "[1,2]", ""},
      {"\r{\"a\" :\n1 , \"b\"\t: [ ] , \"c\":{ }}\r", "{\"a\":1,\"b\":[],\"c\":{}}", ""},
      {"", "", kEnd},
      {" \t\r\n", "", kEnd},
      {"\f1", "", "invalid character '\\f' looking for beginning of value"},
      {"1\v", "", "invalid character '\\v' after top-level value"},
      {"1 2", "", "invalid character '2' after top-level value"},
      {"{} x", "", "invalid character 'x' after top-level value"},
      {"null null", "", "invalid character 'n' after top-level value"},
      {"\"a\"\"b\"", "", "invalid character '\"' after top-level value"},
      {"[]]", "", "invalid character ']' after top-level value"},
      // Containers.
      {"[", "", kEnd},
      {"[1,", "", kEnd},
      {"{\"a\":", "", kEnd},
      {"{\"a\"", "", kEnd},
      {"[1,]", "", "invalid character ']' looking for beginning of value"},
      {"[,1]", "", "invalid character ',' looking for beginning of value"},
      {"[1 2]", "", "invalid character '2' after array element"},
      {"[1}", "", "invalid character '}' after array element"},
      {"{\"a\":1,}", "", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", "", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "", "invalid character ']' after object key:value pair"},
      // Literals.
      {"tru", "", "invalid character ' ' in literal true (expecting 'e')"},
      {"nulL", "", "invalid character 'L' in literal null (expecting 'l')"},
      {"fals e", "", "invalid character ' ' in literal false (expecting 'e')"},
      {"True", "", "invalid character 'T' looking for beginning of value"},
      {"truex", "", "invalid character 'x' after top-level value"},
      // Strings.
      {"\"abc", "", kEnd},
      {"\"\\x\"", "", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "", "invalid character '\\'' in string escape code"},
      {"\"\\U0041\"", "", "invalid character 'U' in string escape code"},
      {"\"\\", "", "invalid character ' ' in string escape code"},
      {"\"\\u12g4\"", "", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12", "", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\ud83d\\u12\"", "", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"a\tb\"", "", "invalid character '\\t' in string literal"},
      {"\"a\nb\"", "", "invalid character '\\n' in string literal"},
      {"\"a\x01z\"", "", "invalid character '\\x01' in string literal"},
      {"\"a\0b\""s, "", "invalid character '\\x00' in string literal"},
      {"\"a\x7f\"", "\"a\x7f\"", ""},
      // Bytes outside ASCII are named as Latin-1 characters.
      {"\xC3\x83", "", "invalid character '\xC3\x83' looking for beginning of value"},
      {"\xA0", "", "invalid character '\\u00a0' looking for beginning of value"},
      {"1\x80", "", "invalid character '\\u0080' after top-level value"},
      {"[\x7f]", "", "invalid character '\\x7f' looking for beginning of value"},
      // Numbers.
      {"0", "0", ""},
      {"-0", "-0", ""},
      {"[123,-1.5e+10,1E5,1e-5,0.25,2.50]", "[123,-1.5e+10,1E5,1e-5,0.25,2.50]", ""},
      {"+1", "", "invalid character '+' looking for beginning of value"},
      {"01", "", "invalid character '1' after top-level value"},
      {"[-01]", "", "invalid character '1' after array element"},
      {".5", "", "invalid character '.' looking for beginning of value"},
      {"1.", "", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "", "invalid character 'e' after decimal point in numeric literal"},
      {"-", "", "invalid character ' ' in numeric literal"},
      {"-a", "", "invalid character 'a' in numeric literal"},
      {"-Infinity", "", "invalid character 'I' in numeric literal"},
      {"1e", "", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "", "invalid character ' ' in exponent of numeric literal"},
      {"1e+-2", "", "invalid character '-' in exponent of numeric literal"},
      {"0x10", "", "invalid character 'x' after top-level value"},
      {"NaN", "", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "", "invalid character 'I' looking for beginning of value"},
      // Nesting up to the limit of 10000 containers.
      {nested("[", "]", 10000), nested("[", "]", 10000), ""},
      {nested("[", "]", 10001), "", "invalid character '[' exceeded max depth"},
      {nested("{\"\":", "}", 10000, "1"), nested("{\"\":", "}", 10000, "1"), ""},
      {nested("{\"\":", "}", 10001, "1"), "", "invalid character '{' exceeded max depth"},
  };
  // Accepted inputs are compared by their MacOS encoding, rejected ones by their exact message.
  for (const auto& c : cases) {
    // The deeply nested inputs are cut to 80 characters in the trace.
    SCOPED_TRACE(c.input.size() > 80 ? c.input.substr(0, 80) + "..." : c.input);
    const Result<Value> r = parse(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error;
      EXPECT_EQ(encode(*r.value, Dialect::MacOS), c.encoded);
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(JsonParse, StringsComeOutAsValidUtf8) {
  const struct {
    std::string input;
    std::string text;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D\u2028")", "A\xC3\xA9\xE4\xB8\xAD\xE2\x80\xA8"},
      {R"("\u0000")", "\0"s},
      {R"("a\u0000b")", "a\0b"s},
      // Surrogate pairs join; anything unpaired becomes one U+FFFD.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", fffd(1) + "x"},
      {R"("\ud83d")", fffd(1)},
      {R"("\ude00\ud83d")", fffd(2)},
      {R"("\ud83d\u0041")", fffd(1) + "A"},
      {R"("\ud83d\n")", fffd(1) + "\n"},
      {R"("\ud83d\ud83d\ude00")", fffd(1) + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\\ude00")", fffd(1) + "\\ude00"},
      // Raw bytes: valid sequences kept, one U+FFFD per byte that is not.
      {"\"\xE4\xB8\xAD\xE6\x96\x87\"", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"\"\xEF\xBF\xBD\"", fffd(1)},
      {"\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
      {"\"\xFF\"", fffd(1)},
      {"\"\xC3\"", fffd(1)},
      {"\"\xE4\xB8\"", fffd(2)},
      {"\"\xE4\xB8\xAD\xE4\"", "\xE4\xB8\xAD" + fffd(1)},
      {"\"\xC0\xAF\"", fffd(2)},
      {"\"\xC1\xBF\"", fffd(2)},
      {"\"\xE0\x80\xAF\"", fffd(3)},
      {"\"\xF0\x80\x80\xAF\"", fffd(4)},
      {"\"\xED\xA0\x80\"", fffd(3)},
      {"\"\xED\xBF\xBF\"", fffd(3)},
      {"\"\xED\x9F\xBF\"", "\xED\x9F\xBF"},
      {"\"\xF4\x90\x80\x80\"", fffd(4)},
      {"\"\xF5\x80\x80\x80\"", fffd(4)},
      {"\"\x80\x80x\"", fffd(2) + "x"},
      {"\"\xC3x\xA9\"", fffd(1) + "x" + fffd(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Value> r = parse(c.input);
    ASSERT_TRUE(r) << r.error;
    // text() is non-null only for a string value.
    ASSERT_NE(r.value->text(), nullptr);
    EXPECT_EQ(*r.value->text(), c.text);
  }
}

TEST(JsonParse, KeepsMemberOrderDuplicatesAndNumberLiterals) {
  const Result<Value> r = parse(R"({"b":1,"a":[true,1.50,"x"],"b":-2E3,"\u00e9":null})");
  ASSERT_TRUE(r) << r.error;
  const Object* o = r.value->object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 4u);
  const std::string keys[] = {"b", "a", "b", "\xC3\xA9"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*o)[i].first, keys[i]);
  EXPECT_EQ((*o)[0].second, Value{Number{"1"}});
  EXPECT_EQ((*o)[2].second, Value{Number{"-2E3"}});
  EXPECT_TRUE((*o)[3].second.isNull());
  const Array* a = (*o)[1].second.array();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, (Array{Value{true}, Value{Number{"1.50"}}, Value{"x"s}}));
}

TEST(JsonValue, DeepTreesCopyCompareAndDestroyWithoutRecursing) {
  const struct {
    std::string open;
    std::string close;
    int depth;
    std::string core;
  } shapes[] = {
      {"[", "]", 10000, ""}, {"{\"k\":", "}", 10000, "0"}, {"[{\"k\":", "}]", 5000, "null"}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.open);
    const std::string text = nested(shape.open, shape.close, shape.depth, shape.core);
    const Result<Value> r = parse(text);
    ASSERT_TRUE(r) << r.error;

    // Copying, comparing, encoding and destroying trees this deep must not exhaust the stack.
    Value copy = *r.value;
    EXPECT_EQ(copy, *r.value);
    EXPECT_EQ(encode(copy, Dialect::Windows), text);

    Value assigned;
    assigned = copy;
    EXPECT_EQ(assigned, *r.value);

    // Replacing a value by its own only member must keep that member alive.
    Value& child =
        copy.array() ? std::get<Array>(copy.v).front() : std::get<Object>(copy.v).front().second;
    copy = std::move(child);
    // skip is the second opening bracket; the expected text drops everything before it and the
    // last closer: "[[[]]]" gives skip 1 and "[[]]", and for {"k":{... skip is 5, dropping {"k":
    // and one }.
    const std::size_t skip = text.find_first_of("[{", 1);
    EXPECT_EQ(encode(copy, Dialect::MacOS), text.substr(skip, text.size() - skip - 1));
    // The result is one level shallower, so it must no longer equal the original.
    EXPECT_FALSE(copy == *r.value);
  }
}

TEST(JsonEncode, EscapesStringsPerDialect) {
  const struct {
    std::string text;
    std::string macos;
    std::string windows;  // empty: same as macos
  } cases[] = {
      {"plain", R"("plain")", ""},
      {"", R"("")", ""},
      {"\"", R"("\"")", ""},
      {"\\", R"("\\")", ""},
      {"/'", R"("/'")", ""},
      {"a\nb\rc\td", R"("a\nb\rc\td")", ""},
      {"\b", R"("\b")", R"("\u0008")"},
      {"\f", R"("\f")", R"("\u000c")"},
      {"\x01\x1f\x0b\x1b", R"("\u0001\u001f\u000b\u001b")", ""},
      {"\0"s, R"("\u0000")", ""},
      {"\x7f", "\"\x7f\"", ""},
      {"<a>&", R"("\u003ca\u003e\u0026")", ""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", ""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", ""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\"", ""},
      {"\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\"", ""},
      {"\xFF", R"("\ufffd")", ""},
      {"a\xE4\xB8", R"("a\ufffd\ufffd")", ""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", ""},
      {"\xC0\xAF<", R"("\ufffd\ufffd\u003c")", ""},
      {"\x80\xE4\xB8\xAD", "\"\\ufffd\xE4\xB8\xAD\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string& windows = c.windows.empty() ? c.macos : c.windows;
    // appendString must add after existing content, not replace it.
    std::string out = "prefix";
    appendString(out, c.text, Dialect::MacOS);
    EXPECT_EQ(out, "prefix" + c.macos);
    EXPECT_EQ(encode(Value{c.text}, Dialect::Windows), windows);
  }
}

TEST(JsonEncode, WritesCompactValuesInStoredOrder) {
  Value v;
  // Built directly, with a duplicate key and the literal 1.0e3, which is written exactly as
  // stored.
  v.v = Object{
      {"z<", Value{Array{Value{}, Value{false}, Value{Number{"1.0e3"}}}}},
      {"z<", Value{Object{}}},
      {"\b", Value{Array{Value{Array{}}, Value{"\f"s}}}},
  };
  EXPECT_EQ(encode(v, Dialect::MacOS),
            R"({"z\u003c":[null,false,1.0e3],"z\u003c":{},"\b":[[],"\f"]})");
  // Only the \b key and the \f string change for Windows.
  EXPECT_EQ(encode(v, Dialect::Windows),
            R"({"z\u003c":[null,false,1.0e3],"z\u003c":{},"\u0008":[[],"\u000c"]})");
}

TEST(JsonEncode, ParsedValuesRoundTrip) {
  const struct {
    std::string input;
    std::string encoded;  // MacOS
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] , "b" : 2 } )",
       R"({"b":1,"a":[true,false,null],"b":2})"},
      {R"(["\u0041\/", "\u003c\u00e9\ud83d\ude00"])",
       "[\"A/\",\"\\u003c\xC3\xA9\xF0\x9F\x98\x80\"]"},
      {R"({"":{"":[[{}],[]]}})", R"({"":{"":[[{}],[]]}})"},
      {R"(["\b\f\u0007",-0.0e-0])", R"(["\b\f\u0007",-0.0e-0])"},
      {"\"\xFF\\u2029\"", "\"\xEF\xBF\xBD\\u2029\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Value> r = parse(c.input);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(encode(*r.value, Dialect::MacOS), c.encoded);
    // The output of either dialect must parse back equal and encode the same again.
    for (Dialect d : {Dialect::MacOS, Dialect::Windows}) {
      const std::string once = encode(*r.value, d);
      const Result<Value> again = parse(once);
      ASSERT_TRUE(again) << again.error;
      EXPECT_EQ(*again.value, *r.value);
      EXPECT_EQ(encode(*again.value, d), once);
    }
  }
}

TEST(JsonFormatDouble, ShortestTextPlainInsideTheMiddleRange) {
  // As the cases show, values from 1e-6 up to below 1e21 print as plain decimals and others in
  // exponent form with a signed exponent and no leading zeros; digits are the shortest that read
  // back, so 9007199254740993.0, stored as 2^53, prints as 9007199254740992, and
  // 1.2345678901234568e20 is padded with zeros.
  const struct {
    double d;
    std::string text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1080.0, "1080"},
      {1080.5, "1080.5"},
      {-1080.5, "-1080.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789012345678901234.0, "1.2345678901234569e+23"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1e-6, "0.000001"},
      {-1.5e-6, "-0.0000015"},
      {1e-5, "0.00001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {-2.5e-9, "-2.5e-9"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDouble(c.d), c.text);
  }
}

TEST(JsonFormatDouble, ReadsBackToTheSameDoubleAsAJsonNumber) {
  // Spread over every exponent by drawing raw bit patterns from a fixed LCG.
  uint64_t state = 0x9E3779B97F4A7C15u;
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double d = std::bit_cast<double>(state);
    // Patterns whose exponent field is all ones are infinities or NaN, about 1 in 2048, so well
    // over 19000 of the 20000 should remain.
    if (!std::isfinite(d)) continue;
    const std::string text = formatDouble(d);
    SCOPED_TRACE(text);
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc());
    ASSERT_EQ(end, text.data() + text.size());
    // Compared as bits so that -0 and 0 are told apart.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d));
    const Result<Value> r = parse(text);
    ASSERT_TRUE(r) << r.error;
    // The whole text must parse as a single Number with exactly that literal.
    ASSERT_EQ(*r.value, Value{Number{text}});
    ++checked;
  }
  EXPECT_GT(checked, 19000);
}

TEST(JsonNormalizeNumbers, RewritesEveryNumberThroughADouble) {
  // Traced: 108000e-2 reads as 1080 and is written "1080"; -1e-400 underflows to -0 and keeps its
  // sign; a zero with a huge exponent stays 0; overflow yields an error quoting the literal; in
  // the nested case only 2e400, the first overflow in document order, is reported; the strings
  // "1.0", the key included, are untouched.
  const struct {
    std::string input;
    std::string encoded;  // empty when `error` is expected
    std::string error;
  } cases[] = {
      {"1080", "1080", ""},
      {"1080.0", "1080", ""},
      {"1.08e3", "1080", ""},
      {"108000e-2", "1080", ""},
      {"1080.5", "1080.5", ""},
      {"0.1e1", "1", ""},
      {"-0", "-0", ""},
      {"-0.0", "-0", ""},
      {"1e21", "1e+21", ""},
      {"1E20", "100000000000000000000", ""},
      {"1e-6", "0.000001", ""},
      {"1e-7", "1e-7", ""},
      {"9007199254740993", "9007199254740992", ""},
      {"123456789012345678901234", "1.2345678901234569e+23", ""},
      {"1.7976931348623157e308", "1.7976931348623157e+308", ""},
      {"1e-400", "0", ""},
      {"-1e-400", "-0", ""},
      {"0." + std::string(400, '0') + "1", "0", ""},
      {"1e-99999999999999999999999", "0", ""},
      {"0e99999999999999999999999", "0", ""},
      {"1e400", "", "cannot unmarshal number 1e400 into a float64"},
      {"-1e400", "", "cannot unmarshal number -1e400 into a float64"},
      {"1.7976931348623159e308", "",
       "cannot unmarshal number 1.7976931348623159e308 into a float64"},
      {"1" + std::string(400, '0'), "",
       "cannot unmarshal number 1" + std::string(400, '0') + " into a float64"},
      {"[[1.0,{\"a\":[2.50,{\"b\":1e2}]}],\"1.0\",{\"1.0\":-5E-1}]",
       "[[1,{\"a\":[2.5,{\"b\":100}]}],\"1.0\",{\"1.0\":-0.5}]", ""},
      {R"([1, {"a": [2e400]}, 3e400])", "", "cannot unmarshal number 2e400 into a float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    Result<Value> r = parse(c.input);
    ASSERT_TRUE(r) << r.error;
    // Rewrites the tree in place and returns nullopt on success, or the message.
    const std::optional<std::string> error = normalizeNumbers(*r.value);
    if (c.error.empty()) {
      ASSERT_EQ(error, std::nullopt);
      EXPECT_EQ(encode(*r.value, Dialect::MacOS), c.encoded);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(JsonNormalizeNumbers, RejectsLiteralsThatAreNotJsonNumbers) {
  for (const std::string literal :
       {"", "abc", "inf", "nan", "+1", " 1", "1 ", "0x10", ".5", "1."}) {
    SCOPED_TRACE(literal);
    // Built without the parser, so literals outside JSON number syntax reach normalizeNumbers; the
    // valid first element shows that a good sibling does not hide the bad one.
    Value v{Array{Value{Number{"1"}}, Value{Number{literal}}}};
    EXPECT_EQ(normalizeNumbers(v), "invalid number literal \"" + literal + "\"");
  }
}

// Only an optional minus and digits are accepted; leading zeros are allowed ("007" is 7), "-0" is
// 0, the int64 bounds are exact, and anything else, fractions and exponents included, gives
// nullopt.
TEST(JsonParseInteger, OptionalMinusAndDigitsWithinInt64) {
  const struct {
    std::string literal;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1080", 1080},
      {"-1080", -1080},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1080.0", std::nullopt},
      {"1e3", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(parseInteger(c.literal), c.value);
  }
}

TEST(JsonKeyMatches, FoldsCaseOntoAsciiFieldNames) {
  // Only ASCII letters fold case, so names differing in '_' or '-' do not match; lengths count
  // characters, so one KELVIN SIGN matches "k" but not "kk".
  const struct {
    std::string key;
    std::string field;
    bool match;
  } cases[] = {
      {"tunDevice", "tunDevice", true},
      {"TUNDEVICE", "tunDevice", true},
      {"tundevice", "tunDevice", true},
      {"TunDevice", "tunDevice", true},
      {"", "", true},
      {"tunDevic", "tunDevice", false},
      {"tunDevicee", "tunDevice", false},
      {"", "a", false},
      {"tun_device", "tunDevice", false},
      {"socks-port", "socks_port", false},
      // Only letters fold: '[' and '{' differ by the case bit but are not letters.
      {"[@", "{`", false},
      {"port1", "PORT1", true},
      // KELVIN SIGN and LONG S each stand for one letter.
      {"soc\xE2\x84\xAA\xC5\xBFport", "socksPort", true},
      {"SOC\xE2\x84\xAA\xC5\xBFPORT", "socksPort", true},
      {"soc\xE2\x84\xAAspo\xC5\xBFrt", "socksPort", false},
      {"\xE2\x84\xAA", "k", true},
      {"\xE2\x84\xAA", "K", true},
      {"\xE2\x84\xAA", "kk", false},
      {"\xC5\xBF", "S", true},
      {"\xC5\xBF", "t", false},
      // Other non-ASCII never equals an ASCII letter.
      {"\xC4\xB1", "i", false},
      {"\xC4\xB0", "I", false},
      {"\xC3\xA9", "e", false},
      {"\xEF\xBC\xA1", "a", false},
      {"\xFF", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " vs " + c.field);
    // keyMatches takes the key first and the field name second.
    EXPECT_EQ(keyMatches(c.key, c.field), c.match);
  }
}

}  // namespace
}  // namespace tarnik::json
