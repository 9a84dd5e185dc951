#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "test_log.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;

// A probe whose answers the test controls, and which records how it is used.
struct FakeProbe {
  std::mutex m;
  std::condition_variable cv;
  std::set<int64_t> alive;
  std::vector<int64_t> probed;
  std::set<std::thread::id> threads;
  int inFlight = 0;
  int maxInFlight = 0;

  bool operator()(int64_t pid) {
    std::unique_lock<std::mutex> lock(m);
    probed.push_back(pid);
    threads.insert(std::this_thread::get_id());
    maxInFlight = std::max(maxInFlight, ++inFlight);
    bool result = alive.count(pid) > 0;
    --inFlight;
    cv.notify_all();
    return result;
  }
  // Waits (bounded, so a broken watchdog fails instead of hanging) until
  // `pid` has been probed `times` more times than `since`.
  bool waitProbes(int64_t pid, std::size_t since, std::size_t times) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(
                 std::count(probed.begin() + static_cast<long>(since), probed.end(), pid)) >= times;
    });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return probed.size();
  }
  void setAlive(int64_t pid, bool on) {
    std::lock_guard<std::mutex> lock(m);
    if (on) {
      alive.insert(pid);
    } else {
      alive.erase(pid);
    }
  }
};

// Counts teardown runs and lets the test wait for them.
struct Teardowns {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  std::function<void()> during;

  Watchdog::Cleanup func() {
    return [this] {
      if (during) during();
      std::lock_guard<std::mutex> lock(m);
      ++runs;
      cv.notify_all();
    };
  }
  bool waitRuns(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, [&] { return runs >= n; });
  }
};

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

constexpr auto kPeriod = 20ms;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::takeLogLines(); }
  // Monitor tasks are detached and use the fixture's probe and teardown; let
  // them see their stop signal and end before the fixture goes away.
  void TearDown() override {
    wd.Stop();
    std::this_thread::sleep_for(kPeriod * 3);
  }
  FakeProbe probe;
  Teardowns teardowns;
  Watchdog wd{kPeriod, [this](int64_t pid) { return probe(pid); }};
};

TEST_F(WatchdogTest, IdleOperationsStartNothing) {
  wd.Stop();
  wd.Stop();
  wd.SetElectronPID(0);
  wd.SetElectronPID(-5);
  EXPECT_EQ(wd.electronPID(), -5);
  wd.SetCleanupFunc(teardowns.func());
  EXPECT_FALSE(wd.running());
  EXPECT_EQ(wd.tasksStarted(), 0);
  wd.Stop();
  EXPECT_EQ(wd.electronPID(), 0);
  std::this_thread::sleep_for(kPeriod * 5);
  EXPECT_EQ(probe.count(), 0u);
}

TEST_F(WatchdogTest, ArmPauseResumeOnOneTaskThenFireOnce) {
  probe.setAlive(42, true);
  probe.setAlive(43, true);
  wd.SetCleanupFunc(teardowns.func());
  wd.SetElectronPID(42);
  EXPECT_TRUE(wd.running());
  EXPECT_EQ(wd.tasksStarted(), 1);
  ASSERT_TRUE(probe.waitProbes(42, 0, 2));

  // Paused: still running, ticks probe nothing.
  wd.SetElectronPID(0);
  EXPECT_TRUE(wd.running());
  std::this_thread::sleep_for(kPeriod * 2);  // let a tick in flight finish
  std::size_t before = probe.count();
  std::this_thread::sleep_for(kPeriod * 5);
  EXPECT_EQ(probe.count(), before);

  // Resumed with another id on the same task.
  wd.SetElectronPID(43);
  EXPECT_EQ(wd.tasksStarted(), 1);
  ASSERT_TRUE(probe.waitProbes(43, before, 1));

  probe.setAlive(43, false);
  ASSERT_TRUE(teardowns.waitRuns(1));
  ASSERT_TRUE(eventually([&] { return !wd.running(); }));
  EXPECT_EQ(wd.electronPID(), 0);
  std::this_thread::sleep_for(kPeriod * 5);
  EXPECT_EQ(teardowns.runs, 1);
  EXPECT_EQ(probe.threads.size(), 1u);
  EXPECT_EQ(testing::takeLogLines(),
            std::vector<std::string>{"Watchdog: Electron 进程 43 已退出，触发清理"});

  // After firing, a new positive id arms a new task.
  probe.setAlive(44, true);
  wd.SetElectronPID(44);
  EXPECT_EQ(wd.tasksStarted(), 2);
  EXPECT_TRUE(wd.running());
}

TEST_F(WatchdogTest, DeadClientWithoutTeardownJustGoesIdle) {
  wd.SetElectronPID(7);  // never alive
  ASSERT_TRUE(eventually([&] { return !wd.running(); }));
  EXPECT_EQ(testing::takeLogLines(),
            std::vector<std::string>{"Watchdog: Electron 进程 7 已退出，触发清理"});
}

TEST_F(WatchdogTest, TeardownSurvivesStopAndRunsOnALaterFiring) {
  wd.SetCleanupFunc(teardowns.func());
  probe.setAlive(5, true);
  wd.SetElectronPID(5);
  wd.Stop();
  EXPECT_FALSE(wd.running());
  wd.SetElectronPID(6);  // dead at once
  ASSERT_TRUE(teardowns.waitRuns(1));
  EXPECT_EQ(wd.tasksStarted(), 2);
}

TEST_F(WatchdogTest, StopAfterTheFieldsWereCopiedDoesNotCancelThatTick) {
  // The probe itself calls Stop, as a STOP_TUN landing mid-tick would.
  std::atomic<bool> stopped{false};
  Watchdog racing{kPeriod, [&](int64_t) {
                    if (!stopped.exchange(true)) racing.Stop();
                    return false;
                  }};
  racing.SetCleanupFunc(teardowns.func());
  racing.SetElectronPID(9);
  ASSERT_TRUE(teardowns.waitRuns(1));
  EXPECT_FALSE(racing.running());
  std::this_thread::sleep_for(kPeriod * 5);
  EXPECT_EQ(teardowns.runs, 1);
  racing.Stop();
  std::this_thread::sleep_for(kPeriod * 3);
}

TEST_F(WatchdogTest, StartTunDuringAFiringTeardownEndsUpArmed) {
  // The teardown re-arms, standing in for a START_TUN that takes the tunnel
  // lock right after the teardown released it.
  probe.setAlive(99, true);
  teardowns.during = [&] { wd.SetElectronPID(99); };
  wd.SetCleanupFunc(teardowns.func());
  wd.SetElectronPID(8);  // dead
  ASSERT_TRUE(teardowns.waitRuns(1));
  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_TRUE(wd.running());
  EXPECT_EQ(wd.electronPID(), 99);
  EXPECT_EQ(wd.tasksStarted(), 2);
  std::size_t before = probe.count();
  ASSERT_TRUE(probe.waitProbes(99, before, 2));
}

TEST_F(WatchdogTest, StopAndRearmNeverLeavesTwoTasksProbing) {
  probe.setAlive(11, true);
  for (int i = 0; i < 30; ++i) {
    wd.SetElectronPID(11);
    std::this_thread::sleep_for(kPeriod / 2 + std::chrono::milliseconds(i % 7));
    wd.Stop();
  }
  wd.SetElectronPID(11);
  std::size_t before = probe.count();
  ASSERT_TRUE(probe.waitProbes(11, before, 5));
  EXPECT_EQ(probe.maxInFlight, 1);
  EXPECT_EQ(wd.tasksStarted(), 31);
  // Old tasks have ended: the probes after the last arming come from one thread.
  {
    std::lock_guard<std::mutex> lock(probe.m);
    probe.threads.clear();
  }
  std::size_t mark = probe.count();
  ASSERT_TRUE(probe.waitProbes(11, mark, 5));
  std::lock_guard<std::mutex> lock(probe.m);
  EXPECT_EQ(probe.threads.size(), 1u);
}

}  // namespace
}  // namespace tarnik
