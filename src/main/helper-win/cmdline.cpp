/*
 * Joins an argument vector into one Windows command line by the Microsoft C run-time's quoting
 * rules, and offers a plain unquoted join for log lines.
 */
#include "cmdline.hpp"

namespace tarnik::win {

void appendQuotedArg(std::string& out, std::string_view arg) {
  if (arg.empty()) {
    out += "\"\"";
    return;
  }
  bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  bool special = arg.find_first_of("\"\\") != std::string_view::npos;
  // Words with no blank, tab, quote or backslash pass through untouched.
  if (!blank && !special) {
    out += arg;
    return;
  }
  // A quote or backslash alone does not force quoting: a"b is written a\"b with no surrounding
  // quotes.
  if (blank) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run-time reads 2n backslashes before a quote as n, and an odd
      // count as a literal quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    // The character itself always follows, so the backslashes counted before it were already
    // copied once.
    out += c;
  }
  if (blank) {
    out.append(slashes, '\\');
    out += '"';
  }
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  appendQuotedArg(line, program);
  for (const auto& a : args) {
    line += ' ';
    appendQuotedArg(line, a);
  }
  return line;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace tarnik::win
