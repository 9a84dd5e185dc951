// The two ways the Windows program runs: as the service TarnikHelper under
// the service control manager, or in a console until it is interrupted.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stop_signal.hpp"

namespace tarnik::win {

// True when the service control manager started this process, told by the
// parent being the system's services.exe. The answer must come before the
// dispatcher is called: from a console that call only fails after a long
// wait. None, with `error` set, when the process list cannot be read.
std::optional<bool> runsAsService(std::string& error);

// Service mode: event source, start event, dispatcher, event source closed.
void runAsService();

// Console mode: serves until Ctrl+C, Ctrl+Break, window close, logoff or
// shutdown, then tears down.
void runInteractive();

// The control requests the service control manager sends, in order.
class ControlQueue {
 public:
  void push(DWORD control);
  DWORD pop();  // waits for the next request

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DWORD> pending_;
};

struct ServiceStatus {
  DWORD state = 0;
  DWORD accepted = 0;
};

// What the service runs: the listener, started without waiting for it and
// stopped through the signal, and the teardown at stop.
struct ServiceWork {
  std::function<void(std::shared_ptr<StopSignal>)> startListener;
  std::function<void()> teardown;
};
ServiceWork serviceWork();  // the pipe listener and cleanupAllTun

// The service's handler: reports start pending, starts the listener, reports
// running, then reads requests until stop or shutdown, reports stop pending,
// fires the listener's stop signal, tears down and reports stopped. Returns
// whether the exit code is service-specific, and the code.
struct ExecuteResult {
  bool serviceSpecific = false;
  DWORD exitCode = 0;
};
ExecuteResult execute(ControlQueue& requests,
                      const std::function<void(const ServiceStatus&)>& changes,
                      const ServiceWork& work = serviceWork());

}  // namespace tarnik::win
