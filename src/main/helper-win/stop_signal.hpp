// A one-shot stop signal: fired once, it stays fired; it can be waited on or
// tested without waiting, from any number of threads.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarnik::win {

class StopSignal {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace tarnik::win
