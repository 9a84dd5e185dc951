// Tears the tunnel down when the client process has ended without stopping
// it. Armed with the client's process id; a monitor task probes it on every
// tick and runs the registered teardown once the process is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnik {

class Watchdog {
 public:
  using Probe = std::function<bool(int64_t pid)>;  // true while the process lives
  using Cleanup = std::function<void()>;

  Watchdog(std::chrono::milliseconds period, Probe probe);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A positive id arms the watchdog (one monitor task per arming); 0 or a
  // negative id pauses an armed one.
  void SetElectronPID(int64_t pid);
  void SetCleanupFunc(Cleanup f);
  // Disarms; the registered teardown stays.
  void Stop();

  // For tests and diagnostics.
  bool running() const;
  int64_t electronPID() const;
  int tasksStarted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnik
