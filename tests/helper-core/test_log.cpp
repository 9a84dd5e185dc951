/*
 * Captures everything the core logs into a mutex-guarded list. Each takeLogLines call returns and
 * clears the lines logged since the previous call.
 */
#include "test_log.hpp"

#include <mutex>
#include <utility>

#include "log.hpp"

namespace {
std::mutex mu;
std::vector<std::string> lines;
}  // namespace

namespace tarnik {

void logMessage(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu);
  lines.emplace_back(message);
}

namespace testing {
std::vector<std::string> takeLogLines() {
  std::lock_guard<std::mutex> lock(mu);
  return std::exchange(lines, {});
}
}  // namespace testing

}  // namespace tarnik
