// The Windows program's log: every message to standard error and, while the
// service holds an event source, the bare message as an event too. The core's
// logInfo ends up in tarnik::logMessage, defined here.
#pragma once

#include <string_view>

namespace tarnik::win {

enum class EventType { Information, Error };

// Opens the event source "TarnikHelper" on the local machine. Called once, in
// service mode, before any other thread exists; false when it cannot be
// opened (the program then logs to standard error only).
bool openEventLog();

// Writes one event with id 1 carrying the message; does nothing while no
// source is open. Never fails its caller.
void writeEvent(EventType type, std::string_view message);

// Closes the source. An event being written at that moment completes first;
// events after the close are dropped and their messages reach standard error
// only.
void closeEventLog();

// The fatal line on standard error, then exit status 1 with no clean-up.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tarnik::win
