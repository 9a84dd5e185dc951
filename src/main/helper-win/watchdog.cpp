#include <windows.h>

#include "watchdog_win.hpp"
#include "win32.hpp"

namespace tarnik {

bool isProcessAlive(int64_t pid) {
  // The id goes to the system as its unsigned 32-bit value, whatever the
  // request carried.
  win::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return false;
  return code == STILL_ACTIVE;
}

Watchdog& globalWatchdog() {
  static Watchdog watchdog(std::chrono::seconds(5), isProcessAlive);
  return watchdog;
}

}  // namespace tarnik
