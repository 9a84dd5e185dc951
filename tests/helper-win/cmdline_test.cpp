/*
 * Checks the Windows argument quoting against the C run-time's own reading rules. appendQuotedArg
 * and buildCommandLine are tested two ways: their output must match hand-written text, and
 * splitLikeCrt must read it back as the exact vector it came from. joinArgs is checked separately,
 * as a plain space-joined form that is never quoted.
 */
#include "cmdline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnik::win::appendQuotedArg;
using tarnik::win::buildCommandLine;
using tarnik::win::joinArgs;

// The Microsoft C run-time's splitting of the arguments after the program
// name, as documented ("Parsing C command-line arguments"), to check that what
// the builder writes reads back as the vector it came from.
std::vector<std::string> splitLikeCrt(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Each pass skips blanks and then reads one argument, so a line holding only blanks gives an
  // empty vector.
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // Toggled by every double quote that no odd run of backslashes escapes; blanks and tabs inside
    // quotes belong to the argument.
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        // Counts a run of backslashes. Before a quote each pair gives one backslash, and an odd
        // one left over makes the quote literal: `a\\\"b` has n=3, which gives `\` then `"`, so it
        // reads back as `a\"b`.
        std::size_t j = line.find_first_not_of('\\', i);
        if (j == std::string_view::npos) j = line.size();
        std::size_t n = j - i;
        if (j < line.size() && line[j] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++j;
          }
        } else {
          // Backslashes not followed by a quote are literal, so `C:\dir\` keeps its trailing one.
          arg.append(n, '\\');
        }
        i = j;
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so the written `""` reads back as one empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

std::string quotedArg(std::string_view arg) {
  std::string out;
  appendQuotedArg(out, arg);
  return out;
}

// Quoting is added only for empty, blank or tab arguments. Backslashes are doubled only before a
// quote or the closing quote: `C:\my dir\` ends in `\\"` so the closing quote stays a closing
// quote.
TEST(CommandLine, QuotesEachArgumentByTheRunTimeRules) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"0.0.0.0/1", "0.0.0.0/1"},
      {"with blank", R"("with blank")"},
      {"with\ttab", "\"with\ttab\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)",
       R"("HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings")"},
      {"中文 参数", "\"中文 参数\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedArg(c.arg), c.written) << c.arg;
    EXPECT_EQ(splitLikeCrt(c.written), std::vector<std::string>{c.arg}) << c.written;
  }
}

TEST(CommandLine, EveryShortArgumentRoundTrips) {
  // All strings of up to four characters over the characters that matter.
  const std::string alphabet = "a \t\"\\";
  std::vector<std::string> all{""};
  // Breadth-first: entries [from, to) are the strings of length len-1, and each gets all five
  // extensions, giving 1+5+25+125+625 strings.
  for (std::size_t len = 1, from = 0; len <= 4; ++len) {
    std::size_t to = all.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : alphabet) all.push_back(all[i] + c);
    }
    from = to;
  }
  ASSERT_EQ(all.size(), 1u + 5 + 25 + 125 + 625);
  for (const auto& arg : all) {
    // The same argument on both sides of "next", so a quote left open or a stray escape would
    // merge or shift neighbours.
    std::vector<std::string> args{arg, "next", arg};
    std::string line = buildCommandLine("route", args);
    ASSERT_EQ(line.rfind("route ", 0), 0u);
    // substr(6) drops the six characters of "route " so that only the arguments are split.
    EXPECT_EQ(splitLikeCrt(std::string_view(line).substr(6)), args) << line;
  }
}

TEST(CommandLine, ProgramNameComesFirstAndArgumentsAreBlankSeparated) {
  EXPECT_EQ(buildCommandLine("netsh", {}), "netsh");
  EXPECT_EQ(buildCommandLine("netsh", {"interface", "ip", "set", "address", "name=wintun"}),
            "netsh interface ip set address name=wintun");
  EXPECT_EQ(buildCommandLine("reg", {"add", "", "/v", "a b"}), R"(reg add "" /v "a b")");
}

// Arguments are joined by single blanks with nothing escaped, so empty arguments leave doubled or
// trailing blanks and the text cannot be split back.
TEST(CommandLine, LogFormJoinsWithoutQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ""},
      {{"add", "1.2.3.4"}, "add 1.2.3.4"},
      {{"a b", "c"}, "a b c"},
      {{"a", "", "b"}, "a  b"},
      {{"a", ""}, "a "},
      {{R"(say "hi")"}, R"(say "hi")"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinArgs(c.args), c.joined);
}

}  // namespace
