// Windows hands a child one command line, not a vector. The child's C
// run-time splits it again, so the vector is joined the way the Microsoft C
// run-time splits: then every argument arrives as the word it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnik::win {

// Appends one argument: "" for an empty one; quotes around one that holds a
// blank or tab; a backslash before each inner quote, with the backslashes
// directly in front of an inner or the closing quote doubled.
void appendQuotedArg(std::string& out, std::string_view arg);

// Program name first, then the arguments, each quoted, separated by blanks.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

// The arguments as the failure log line shows them: joined by single blanks,
// nothing quoted.
std::string joinArgs(const std::vector<std::string>& args);

}  // namespace tarnik::win
