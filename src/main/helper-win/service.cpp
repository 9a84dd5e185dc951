/*
 * Runs the program either under the service control manager or in a console, both around the same
 * pipe listener and tunnel teardown. In service mode, runAsService enters the dispatcher, which
 * calls serviceMain. controlHandler queues each control in the shared serviceControls, and execute
 * pops them on serviceMain's thread, reporting states through setStatus and the global
 * serviceStatusHandle. In console mode, consoleHandler posts into the shared notifications slot,
 * and runInteractive waits on it before tearing down. runsAsService picks the mode from the parent
 * process.
 */
#include "service.hpp"

#include <tlhelp32.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "log.hpp"
#include "pipe_server.hpp"
#include "protocol.hpp"
#include "stop_signal.hpp"
#include "text.hpp"
#include "tunnel.hpp"
#include "win32.hpp"
#include "win_log.hpp"
#include "win_messages.hpp"

namespace tarnik::win {

// Notifies after the lock is released. The queue is unbounded and first-in first-out, so controls
// are popped in arrival order.
void ControlQueue::push(DWORD control) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(control);
  }
  cv_.notify_one();
}

DWORD ControlQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty(); });
  DWORD c = pending_.front();
  pending_.pop_front();
  return c;
}

namespace {

// Detached so the caller never waits for the listener; runPipeServer ends on its own once `stop`
// fires.
void startListener(const std::shared_ptr<StopSignal>& stop) {
  try {
    std::thread([stop] { runPipeServer(stop); }).detach();
  } catch (const std::exception& e) {
    // The program goes on without an endpoint, as when listening fails.
    logInfo(kFmtListenFailed, kPipeName, e.what());
  }
}

// --- service mode -----------------------------------------------------------

ControlQueue serviceControls;
// Set by serviceMain before execute runs; every setStatus call reports through it.
SERVICE_STATUS_HANDLE serviceStatusHandle = nullptr;

// Checkpoint and wait hint stay zero in every report.
void setStatus(DWORD state, DWORD accepted, DWORD win32ExitCode, DWORD specificExitCode) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = win32ExitCode;
  s.dwServiceSpecificExitCode = specificExitCode;
  ::SetServiceStatus(serviceStatusHandle, &s);
}

// Runs on the dispatcher's thread and returns at once; execute, on serviceMain's thread, decides
// what each control means. Every control, interrogate included, is answered NO_ERROR.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  serviceControls.push(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::wstring name = widen(kServiceName);
  serviceStatusHandle = ::RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
  if (serviceStatusHandle == nullptr) return;
  // Status changes during the run report NO_ERROR. Example: a result of {false, 0} ends with
  // SERVICE_STOPPED and win32 exit code 0.
  ExecuteResult result = execute(
      serviceControls, [](const ServiceStatus& s) { setStatus(s.state, s.accepted, NO_ERROR, 0); });
  if (result.serviceSpecific) {
    setStatus(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, result.exitCode);
  } else {
    setStatus(SERVICE_STOPPED, 0, result.exitCode, 0);
  }
}

// --- console mode -----------------------------------------------------------

enum class Notification { Interrupt, Terminate };

// Holds one notification; more arriving before it is taken are dropped, so a
// second Ctrl+C during the teardown changes nothing.
struct NotificationSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Notification> slot;

  void post(Notification n) {
    {
      std::lock_guard lock(mu);
      if (slot) return;
      slot = n;
    }
    cv.notify_one();
  }
  Notification take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slot.has_value(); });
    // The slot is never cleared, so once a notification is posted, take returns at once and every
    // later post is dropped.
    return *slot;
  }
};

NotificationSlot notifications;

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    // Returning TRUE keeps the system's default handler from ending the process, so runInteractive
    // can do the teardown.
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      notifications.post(Notification::Interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      notifications.post(Notification::Terminate);
      // The system ends the process as soon as this returns; staying here
      // lets the teardown finish first. The program's exit ends the wait.
      ::Sleep(INFINITE);
      return TRUE;
    // Any other event is passed on to the next handler.
    default:
      return FALSE;
  }
}

}  // namespace

// Finds this process in a process snapshot to learn its parent id. It then requires the parent's
// image path to equal the system directory plus services.exe, compared case-insensitively. Finally
// the parent must have been created no later than this process.
std::optional<bool> runsAsService(std::string& error) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    error = lastErrorText();
    return std::nullopt;
  }
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<DWORD> parentId;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parentId = entry.th32ParentProcessID;
      break;
    }
  }
  if (!parentId) {
    error = "process " + std::to_string(self) + " is not in the process list";
    return std::nullopt;
  }
  wchar_t systemDir[MAX_PATH];
  UINT dirLength = ::GetSystemDirectoryW(systemDir, MAX_PATH);
  // A length of MAX_PATH or more means the directory did not fit in the buffer.
  if (dirLength == 0 || dirLength >= MAX_PATH) {
    error = lastErrorText();
    return std::nullopt;
  }

  // A parent that is gone or cannot be queried is not the service control
  // manager, which outlives every service.
  UniqueHandle parent(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parentId));
  if (!parent) return false;
  wchar_t image[MAX_PATH * 4];
  DWORD imageLength = MAX_PATH * 4;
  if (!::QueryFullProcessImageNameW(parent.get(), 0, image, &imageLength)) return false;
  std::wstring expected = std::wstring(systemDir, dirLength) + L"\\services.exe";
  if (::CompareStringOrdinal(image, static_cast<int>(imageLength), expected.c_str(),
                             static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  // The parent id may have been reused by a services.exe started after us.
  FILETIME parentCreated{}, selfCreated{}, unused1{}, unused2{}, unused3{};
  if (!::GetProcessTimes(parent.get(), &parentCreated, &unused1, &unused2, &unused3) ||
      !::GetProcessTimes(::GetCurrentProcess(), &selfCreated, &unused1, &unused2, &unused3)) {
    return false;
  }
  // A parent created before or at the same instant as this process gives true. A services.exe
  // created later, holding a reused id, gives false.
  return ::CompareFileTime(&parentCreated, &selfCreated) <= 0;
}

ServiceWork serviceWork() {
  return ServiceWork{startListener, cleanupAllTun};
}

// Controls other than stop and shutdown are taken and discarded. The listener's signal fires
// before teardown runs, and SERVICE_STOPPED is reported only after teardown returns.
ExecuteResult execute(ControlQueue& requests,
                      const std::function<void(const ServiceStatus&)>& changes,
                      const ServiceWork& work) {
  changes({SERVICE_START_PENDING, 0});
  auto stop = std::make_shared<StopSignal>();
  work.startListener(stop);
  changes({SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});
  for (;;) {
    DWORD c = requests.pop();
    if (c == SERVICE_CONTROL_STOP || c == SERVICE_CONTROL_SHUTDOWN) break;
    // Interrogate and everything else: nothing changes, nothing is reported.
  }
  changes({SERVICE_STOP_PENDING, 0});
  stop->fire();
  work.teardown();
  changes({SERVICE_STOPPED, 0});
  return {false, 0};
}

void runAsService() {
  openEventLog();
  writeEvent(EventType::Information, format(kFmtStartEvent, kServiceName, kVersion));
  loadTun2socksAllowList();
  std::wstring name = widen(kServiceName);
  // The table ends with a null entry. The dispatcher call blocks until the service has stopped, so
  // the event log closes only afterwards.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    writeEvent(EventType::Error, format(kFmtDispatcherFailed, lastErrorText()));
  }
  closeEventLog();
}

void runInteractive() {
  logInfo(kFmtConsoleStart, kVersion, static_cast<int64_t>(::GetCurrentProcessId()));
  loadTun2socksAllowList();
  auto stop = std::make_shared<StopSignal>();
  startListener(stop);
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
  notifications.take();
  logInfo(kMsgExitSignal);
  stop->fire();
  cleanupAllTun();
}

}  // namespace tarnik::win
