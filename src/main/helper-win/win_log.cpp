#include "win_log.hpp"

#include <windows.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "log.hpp"
#include "wide_text.hpp"
#include "win32.hpp"
#include "win_messages.hpp"

namespace tarnik::win {

namespace {

// Writers share the lock; the close takes it alone, so no event is ever
// written through a handle that DeregisterEventSource has released.
std::shared_mutex elogMutex;
HANDLE elog = nullptr;

std::mutex stderrMutex;

void writeStderr(std::string_view line) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!UniqueHandle::isValid(h)) return;  // a service has no standard error
  std::lock_guard lock(stderrMutex);
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; raw UTF-8 bytes would come out in the console
    // code page.
    std::wstring w = widen(line);
    DWORD written = 0;
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  while (!line.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 30));
    if (!::WriteFile(h, line.data(), chunk, &written, nullptr) || written == 0) return;
    line.remove_prefix(written);
  }
}

std::string stampedLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  return formatLogLine(local, kLogPrefix, message);
}

}  // namespace

bool openEventLog() {
  HANDLE h = ::RegisterEventSourceW(nullptr, widen(kServiceName).c_str());
  std::unique_lock lock(elogMutex);
  elog = h;
  return h != nullptr;
}

void writeEvent(EventType type, std::string_view message) {
  std::u16string text = eventText(message);
  const wchar_t* strings[1] = {reinterpret_cast<const wchar_t*>(text.c_str())};
  WORD kind = type == EventType::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  std::shared_lock lock(elogMutex);
  if (elog == nullptr) return;
  ::ReportEventW(elog, kind, 0, 1, nullptr, 1, 0, strings, nullptr);
}

void closeEventLog() {
  std::unique_lock lock(elogMutex);
  if (elog != nullptr) ::DeregisterEventSource(elog);
  elog = nullptr;
}

void fatal(std::string_view message) {
  writeStderr(stampedLine(message));
  ::ExitProcess(1);
}

}  // namespace tarnik::win

void tarnik::logMessage(std::string_view message) {
  win::writeStderr(win::stampedLine(message));
  win::writeEvent(win::EventType::Information, message);
}
