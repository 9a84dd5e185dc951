/*
 * Tests text helpers. format fills %s, %d, %v and %w each from the next argument, in order.
 * trimSpace trims Unicode white space. formatLogLine builds a timestamped log line, and
 * tun2socksArgv builds the tun2socks launch vector.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "tun2socks.hpp"

namespace tarnik {
namespace {

TEST(Format, EveryVerbTakesTheNextValue) {
  EXPECT_EQ(format("a %s b %d c %v d %w", "x", 42, std::string("y"), "z"), "a x b 42 c y d z");
  EXPECT_EQ(format("100%% sure"), "100% sure");
  EXPECT_EQ(format("PID=%d", -7L), "PID=-7");
  // A verb with no argument left is written as "%!s(MISSING)" rather than failing.
  EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(format("收到命令: %s (id=%s)", "PING", ""), "收到命令: PING (id=)");
}

// Trimming covers ASCII and Unicode white space such as NBSP, NEL and the line separator, but not
// the zero-width space or the control byte 0x1F. An invalid UTF-8 byte at either end stops
// trimming on that side.
TEST(TrimSpace, UnicodeWhiteSpaceOnBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  501\n", "501"},
      {"\xC2\xA0"
       "a b\xE3\x80\x80",
       "a b"},                             // NBSP, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // line and paragraph separators
      {"\xC2\x85x\xE2\x80\x8A", "x"},      // NEL, hair space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not space
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes stop the trim
      {"\n\x1Fx", "\x1Fx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want);
}

TEST(LogLine, LayoutAndSingleTrailingLineFeed) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 124 and 4 give 2024/05.
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(formatLogLine(t, "[tarnik-helper] ", "Starting tarnik-helper 1.0.0 (PID=812)"),
            "2024/05/01 09:07:03 [tarnik-helper] Starting tarnik-helper 1.0.0 (PID=812)\n");
  // A message that already ends in a line feed gets no second one.
  EXPECT_EQ(formatLogLine(t, "[tarnik-helper-win] ", "done\n"),
            "2024/05/01 09:07:03 [tarnik-helper-win] done\n");
  EXPECT_EQ(formatLogLine(t, "[p] ", ""), "2024/05/01 09:07:03 [p] \n");
}

TEST(Tun2socks, LaunchVector) {
  EXPECT_EQ(tun2socksArgv("/opt/t/tun2socks", "utun9", 1080),
            (std::vector<std::string>{"/opt/t/tun2socks", "-device", "tun://utun9", "-proxy",
                                      "socks5://127.0.0.1:1080"}));
  // The port is not range-checked, and a device name containing a space is passed through
  // unchanged.
  EXPECT_EQ(tun2socksArgv("C:\\t\\tun2socks.exe", "tun 0", -5)[4], "socks5://127.0.0.1:-5");
}

}  // namespace
}  // namespace tarnik
