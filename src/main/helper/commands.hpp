// The tunnel handlers of the macOS program.
#pragma once

#include "protocol.hpp"

namespace tarnik {

Response handleStartTun(const Request& request);
Response handleStopTun(const Request& request);
Response handleAddRoutes(const Request& request);

}  // namespace tarnik
