/*
 * Pins the exact text commandFailedMessage builds when a command fails. The text is a fixed
 * prefix, then the name and arguments in brackets, then the error. It ends with the tool's output
 * in parentheses, stripped of the whitespace around it. exitStatusText is checked to print a
 * status in decimal.
 */
#include "win_messages.hpp"

#include <gtest/gtest.h>

namespace {

using tarnik::win::commandFailedMessage;

TEST(CommandFailedMessage, LineByteForByte) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    std::string output;
    std::string line;
  };
  // Arguments are joined by single spaces and never quoted. Empty arguments therefore show as
  // doubled or trailing spaces, and a call with no arguments still leaves a space before the
  // closing bracket.
  const Case cases[] = {
      {"route",
       {"add", "1.2.3.4", "mask", "255.255.255.255", "10.0.0.1"},
       "exit status 1",
       "  The route addition failed: The object already exists.\r\n\r\n",
       "命令执行失败 [route add 1.2.3.4 mask 255.255.255.255 10.0.0.1]: exit status 1 (The route "
       "addition failed: The object already exists.)"},
      {"ipconfig",
       {"/flushdns"},
       "exit status 1",
       "",
       "命令执行失败 [ipconfig /flushdns]: exit status 1 ()"},
      {"netsh", {"x"}, "exit status 2", " \r\n\t ", "命令执行失败 [netsh x]: exit status 2 ()"},
      {"reg",
       {"add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)", "/v",
        "ProxyEnable"},
       "exit status 1",
       "ERROR: denied\r\n",
       R"(命令执行失败 [reg add HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings /v ProxyEnable]: exit status 1 (ERROR: denied))"},
      {"route",
       {"a", "", "b", ""},
       "exit status 1",
       "x",
       "命令执行失败 [route a  b ]: exit status 1 (x)"},
      {"nosuch",
       {},
       R"(exec: "nosuch": executable file not found in %PATH%)",
       "",
       R"(命令执行失败 [nosuch ]: exec: "nosuch": executable file not found in %PATH% ())"},
      // The output is taken as the bytes the tool wrote, code page and all.
      {"route",
       {"print"},
       "exit status 1",
       "\xB2\xE2\xCA\xD4\r\n",
       "命令执行失败 [route print]: exit status 1 (\xB2\xE2\xCA\xD4)"},
  };
  // Output that is not UTF-8 is copied through unchanged. Only the whitespace around it is cut.
  for (const auto& c : cases) {
    EXPECT_EQ(commandFailedMessage(c.name, c.args, c.error, c.output), c.line);
  }
}

TEST(CommandFailedMessage, ExitStatusText) {
  EXPECT_EQ(tarnik::win::exitStatusText(1), "exit status 1");
  // A status above the int range still prints as its unsigned decimal value.
  EXPECT_EQ(tarnik::win::exitStatusText(3221225477u), "exit status 3221225477");
}

}  // namespace
