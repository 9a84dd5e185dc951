// Logging as the core sees it. Each program defines logMessage (the macOS one
// writes standard error, the Windows one also mirrors to the event log); the
// core only formats.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "text.hpp"

namespace tarnik {

// Defined once per program (and by the unit tests, which capture the lines).
void logMessage(std::string_view message);

template <typename... A>
void logInfo(std::string_view fmt, const A&... args) {
  logMessage(format(fmt, args...));
}

// "2024/05/01 09:07:03 [prefix] message\n": the LF is added unless the message
// already ends with one.
std::string formatLogLine(const std::tm& localTime, std::string_view prefix,
                          std::string_view message);

}  // namespace tarnik
