// The tunnel handlers of the macOS program.
#pragma once

#include <chrono>
#include <string>

#include "exec.hpp"
#include "protocol.hpp"
#include "watchdog.hpp"

namespace tarnik {

Response handleStartTun(const Request& request);
Response handleStopTun(const Request& request);
Response handleAddRoutes(const Request& request);

void cleanupTun(const macos::StartTunParams& params);
void killTun2socks(const std::string& device);

// "tun2socks.*NAME" with NAME's extended-regex characters escaped.
std::string tun2socksPattern(const std::string& device);

// The macOS helper registers and stops its watchdog but never arms it: its
// requests carry no client process id.
extern Watchdog globalWatchdog;

// The runner the handlers use; tests put a fake in its place.
void setCommandRunner(Runner& runner);
// How long a tun2socks child gets after SIGTERM before SIGKILL.
void setTun2socksGrace(std::chrono::milliseconds grace);

}  // namespace tarnik
