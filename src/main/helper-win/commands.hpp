// The Windows tunnel commands and the hidden runner they use for the system
// tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "lookpath.hpp"

namespace tarnik::win {

// Runs a system tool ("netsh", "route", "reg", "ipconfig") found along PATH,
// hidden, with standard input from the null device and its output and errors
// captured together. None when it ran and ended with exit code 0; otherwise
// the error text, after the failure line has been logged with the output.
std::optional<std::string> runCmd(std::string_view name, const std::vector<std::string>& args);

// Looks a bare tool name up along PATH as runCmd does, never in the current
// directory.
LookupResult findProgram(std::string_view name);

// The handlers the connection loop dispatches START_TUN, STOP_TUN and
// ADD_ROUTES to (tunnel.cpp).
Handlers tunnelHandlers();

// Tears down whatever tunnel is up, at service stop and console interrupt:
// the whole teardown of the last START_TUN's record, or without a record only
// the settings every teardown resets and the tun2socks stop (tunnel.cpp).
void cleanupAllTun();

}  // namespace tarnik::win
