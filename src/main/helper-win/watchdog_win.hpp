// The Windows watchdog: the core's monitor with the probe of the client
// process.
#pragma once

#include <cstdint>

#include "watchdog.hpp"

namespace tarnik {

// True while the process with this id runs. Anything that keeps the probe
// from telling (no such process, no access) counts as not running, so the
// watchdog errs towards tearing the tunnel down.
bool isProcessAlive(int64_t pid);

// The program's one watchdog, probing with isProcessAlive every 5 seconds.
Watchdog& globalWatchdog();

}  // namespace tarnik
