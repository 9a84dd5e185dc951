// Turns a decoded request into a response, and the first steps every tunnel
// handler takes before touching the system.
#pragma once

#include <optional>

#include "connection.hpp"
#include "protocol.hpp"

namespace tarnik {

Response handleCommand(const Request& request, Platform platform, const Handlers& handlers);

// Each returns the failing response to send, or none when `out` is ready.
std::optional<Response> prepareStartTun(const Request& request, macos::StartTunParams& out);
std::optional<Response> prepareStartTun(const Request& request, windows::StartTunParams& out);
std::optional<Response> prepareStopTun(const Request& request, macos::StopTunParams& out);
std::optional<Response> prepareStopTun(const Request& request, windows::StopTunParams& out);
std::optional<Response> prepareAddRoutes(const Request& request, Platform platform,
                                         AddRoutesParams& out);

Response failure(const Request& request, std::string error);

}  // namespace tarnik
