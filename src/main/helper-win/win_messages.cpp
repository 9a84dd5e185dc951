/*
 * Builds two log texts: the command-failure line from kFmtCommandFailed with the arguments joined
 * and the output trimmed, and the exit-status text for a non-zero code.
 */
#include "win_messages.hpp"

#include "cmdline.hpp"
#include "text.hpp"

namespace tarnik::win {

std::string commandFailedMessage(std::string_view name, const std::vector<std::string>& args,
                                 std::string_view error, std::string_view output) {
  return format(kFmtCommandFailed, name, joinArgs(args), error, trimSpace(output));
}

std::string exitStatusText(uint32_t code) {
  return "exit status " + std::to_string(code);
}

}  // namespace tarnik::win
