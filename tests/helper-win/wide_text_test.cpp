/*
 * Checks the UTF-8 to UTF-16 and UTF-16 to UTF-8 conversions in tarnik::win against fixed tables,
 * and checks that eventText turns each embedded NUL into U+FFFD. Each table pairs an input with
 * its expected output, and a loop compares every row.
 */
#include "wide_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::literals;
using tarnik::win::eventText;
using tarnik::win::utf16ToUtf8;
using tarnik::win::utf8ToUtf16;

TEST(WideText, Utf8ToUtf16) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // Each malformed UTF-8 run yields one U+FFFD per byte, so four bad bytes give four replacements.
  const Case cases[] = {
      {"", u""},
      {"route add", u"route add"},
      {"启动 TarnikHelper 1.0.0", u"启动 TarnikHelper 1.0.0"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // outside the BMP: a surrogate pair
      {"a\x80"
       "b",
       u"a\uFFFDb"},                            // stray continuation byte
      {"\xE4\xB8", u"\uFFFD\uFFFD"},            // truncated sequence, one per byte
      {"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong NUL
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xB2\xE2\xCA\xD4", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // GBK bytes of a tool
      {"a\0b"s, u"a\0b"s},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(WideText, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  // An unpaired high or low surrogate becomes EF BF BD, the UTF-8 form of U+FFFD.
  const Case cases[] = {
      {u"", ""},
      {u"Named Pipe 监听中", "Named Pipe 监听中"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xDC00), u'x'}, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16ToUtf8(c.in), c.out);
}

TEST(WideText, EventTextNeverHoldsANul) {
  // The sv literals keep the NUL, which a plain char literal would stop at.
  EXPECT_EQ(eventText("收到命令: \0PING"sv), u"收到命令: \uFFFDPING");
  EXPECT_EQ(eventText("\0\0"sv), u"\uFFFD\uFFFD");
  EXPECT_EQ(eventText("plain"), u"plain");
}

}  // namespace
