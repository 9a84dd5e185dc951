#include "commands.hpp"

#include "dispatch.hpp"

namespace tarnik {

// The tunnel operations are not wired to the system yet: the requests are
// validated like the real ones, then refused so that no client mistakes this
// build for one that changes routes.
Response handleStartTun(const Request& request) {
  macos::StartTunParams params;
  if (auto refused = prepareStartTun(request, params)) return *refused;
  return failure(request, "START_TUN is not available in this build");
}

Response handleStopTun(const Request& request) {
  macos::StopTunParams params;
  if (auto refused = prepareStopTun(request, params)) return *refused;
  return failure(request, "STOP_TUN is not available in this build");
}

Response handleAddRoutes(const Request& request) {
  AddRoutesParams params;
  if (auto refused = prepareAddRoutes(request, Platform::MacOS, params)) return *refused;
  return failure(request, "ADD_ROUTES is not available in this build");
}

}  // namespace tarnik
