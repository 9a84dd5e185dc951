#include "watchdog.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace tarnik {

namespace {

// One-shot stop signal: once fired it stays fired.
class StopSignal {
 public:
  void fire() {
    {
      std::lock_guard<std::mutex> lock(m_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the deadline or the signal; true when the signal fired.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace

struct Watchdog::State {
  State(std::chrono::milliseconds p, Probe pr) : period(p), probe(std::move(pr)) {}

  const std::chrono::milliseconds period;
  const Probe probe;

  mutable std::mutex mu;  // guards the fields below, and only for field access
  int64_t electronPID = 0;
  std::shared_ptr<StopSignal> stopCh;
  bool running = false;
  Cleanup cleanupFunc;
  int tasksStarted = 0;

  // Stop, for the task that owns `mine` only: after a teardown a new arming
  // may already have replaced it, and that one must stay armed.
  void stopIfCurrent(const std::shared_ptr<StopSignal>& mine) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopCh != mine || !running) return;
    stopCh->fire();
    running = false;
    electronPID = 0;
  }
};

namespace {

void monitor(std::shared_ptr<Watchdog::State> s, std::shared_ptr<StopSignal> stop) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + s->period;
  for (;;) {
    if (stop->waitUntil(next)) return;
    // Ticks that fall while a probe or teardown runs are dropped, but one
    // may be waiting, as with a ticker whose channel holds one tick.
    auto now = clock::now();
    next += s->period;
    if (next <= now) next = now;

    int64_t pid;
    Watchdog::Cleanup cleanup;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      pid = s->electronPID;
      cleanup = s->cleanupFunc;
    }
    if (pid <= 0) continue;
    if (s->probe && s->probe(pid)) continue;

    logInfo("Watchdog: Electron 进程 %d 已退出，触发清理", pid);
    // Disarm before the teardown rather than after it: a START_TUN that
    // gets the tunnel lock once the teardown is done then finds the watchdog
    // idle and arms a fresh task, instead of being disarmed by this one.
    s->stopIfCurrent(stop);
    if (cleanup) cleanup();
    s->stopIfCurrent(stop);
    return;
  }
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds period, Probe probe)
    : state_(std::make_shared<State>(period, std::move(probe))) {}

Watchdog::~Watchdog() {
  Stop();
}

void Watchdog::SetElectronPID(int64_t pid) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->electronPID = pid;
  if (pid > 0 && !state_->running) {
    auto stop = std::make_shared<StopSignal>();
    // The thread is started before the fields change so that a failure to
    // start leaves the watchdog idle rather than armed without a task.
    try {
      std::thread(monitor, state_, stop).detach();
    } catch (const std::system_error& e) {
      logInfo("Watchdog: cannot start monitor task: %v", e.what());
      return;
    }
    state_->stopCh = std::move(stop);
    state_->running = true;
    ++state_->tasksStarted;
  }
}

void Watchdog::SetCleanupFunc(Cleanup f) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->cleanupFunc = std::move(f);
}

void Watchdog::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->running) {
    state_->stopCh->fire();
    state_->running = false;
  }
  state_->electronPID = 0;
}

bool Watchdog::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

int64_t Watchdog::electronPID() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->electronPID;
}

int Watchdog::tasksStarted() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->tasksStarted;
}

}  // namespace tarnik
