/*
 * Turns a broken-down local time, a prefix and a message into one log line; struct tm counts years
 * from 1900 and months from zero, hence the offsets.
 */
#include "log.hpp"

#include <cstdio>

namespace tarnik {

std::string formatLogLine(const std::tm& t, std::string_view prefix, std::string_view message) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(sizeof stamp + prefix.size() + message.size() + 1);
  line += stamp;
  line += prefix;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

}  // namespace tarnik
