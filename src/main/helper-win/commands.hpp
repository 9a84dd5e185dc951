// The Windows tunnel commands and the hidden runner they use for the system
// tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"

namespace tarnik::win {

// Runs a system tool ("netsh", "route", "reg", "ipconfig") found along PATH,
// hidden, with standard input from the null device and its output and errors
// captured together. None when it ran and ended with exit code 0; otherwise
// the error text, after the failure line has been logged with the output.
std::optional<std::string> runCmd(std::string_view name, const std::vector<std::string>& args);

// The handlers the connection loop dispatches START_TUN, STOP_TUN and
// ADD_ROUTES to.
Handlers tunnelHandlers();

// Tears down whatever tunnel is up, at service stop and console interrupt.
void cleanupAllTun();

}  // namespace tarnik::win
