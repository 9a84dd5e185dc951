// The Windows tunnel handlers against a runner that records instead of
// acting, and a watchdog whose probe the tests steer. The exact tool
// sequences are checked here; tunnel_e2e_test.cpp runs them against the
// stand-in tools under wine.
#include "tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commands.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "test_log.hpp"
#include "watchdog_win.hpp"
#include "win_messages.hpp"

namespace tarnik {

namespace {

// The client processes the probe reports alive; a hook lets a test hold a
// tick between its copy of the fields and its verdict.
std::mutex probeMu;
// The pids the probe reports as alive; guarded by probeMu together with probeHook.
std::set<int64_t> aliveClients;
// Called with the probed pid before the verdict; tests set it under probeMu.
std::function<void(int64_t)> probeHook;

// The hook is copied under the lock and called without it. A hook that blocks, as in
// LateWatchdogTeardownAfterStopTunOnlyLogs, then leaves setAlive free to run meanwhile. The set is
// read under a fresh lock, so a change made while the hook ran is seen.
bool probeClient(int64_t pid) {
  std::function<void(int64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(probeMu);
    hook = probeHook;
  }
  if (hook) hook(pid);
  std::lock_guard<std::mutex> lock(probeMu);
  return aliveClients.count(pid) != 0;
}

// Inserting an id twice or erasing an absent one has no effect.
void setAlive(int64_t pid, bool alive) {
  std::lock_guard<std::mutex> lock(probeMu);
  if (alive) {
    aliveClients.insert(pid);
  } else {
    aliveClients.erase(pid);
  }
}

}  // namespace

// The Windows program's watchdog probes the real process table every 5 s;
// here it probes the set above every 20 ms.
Watchdog& globalWatchdog() {
  // Built on first use and shared by every test in the program, so TearDown must clear its cleanup
  // function and the STOP_TUN there must disarm it.
  static Watchdog watchdog(std::chrono::milliseconds(20), probeClient);
  return watchdog;
}

}  // namespace tarnik

namespace tarnik::win {
namespace {

using Lines = std::vector<std::string>;

// One line per action: the argument vector joined with "|", "start ...",
// "kill PID", "taskkill", "sleep MS".
class Journal {
 public:
  // Notifies after the lock is released; waitFor rechecks its predicate under the lock, so no line
  // is missed.
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  Lines take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns the lines and leaves the journal empty in one locked step, so a line added
    // concurrently is in exactly one take.
    return std::exchange(lines_, {});
  }
  // A snapshot that leaves the lines in place, for checks made while another thread may still add
  // lines.
  Lines copy() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits (at most a generous minute) until `line` has been added.
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked under the lock before the first wait, so a line added earlier is
    // found at once. Returns false after 60 s.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Lines lines_;
};

// The child's end state is fixed at construction or set by kill. kill journals "kill PID" even for
// a child that has already ended.
struct FakeChild : Tun2socksChild {
  FakeChild(int64_t pid, Journal& journal, bool ended)
      : pid_(pid), journal_(journal), ended_(ended) {}
  int64_t pid() const override { return pid_; }
  bool ended() override { return ended_; }
  void kill() override {
    journal_.add("kill " + std::to_string(pid_));
    ended_ = true;
  }
  int64_t pid_;
  // A reference into the runner's journal: a child must not outlive its runner, which is why
  // TearDown stops the tunnel first.
  Journal& journal_;
  bool ended_;
};

std::string join(std::string_view name, const std::vector<std::string>& args) {
  std::string s(name);
  for (const auto& a : args) s += "|" + a;
  return s;
}

struct FakeRunner : TunnelRunner {
  Journal journal;
  std::mutex mu;
  std::set<std::string> failing;  // joined argument vectors whose run fails
  std::optional<std::string> startError;
  bool childEndsAtOnce = false;
  // Incremented on each successful start, so the first child in a test is 4242 and the next is
  // 4243.
  int64_t nextPid = 4242;
  // When set, the start wait blocks until the test opens it.
  std::shared_future<void> waitGateOpened;

  // Each call is journaled before the failure check, so failing commands still appear in order.
  // `failing` is read under `mu` because the watchdog thread may run commands while a test changes
  // the set.
  std::optional<std::string> runCmd(std::string_view name,
                                    const std::vector<std::string>& args) override {
    std::string line = join(name, args);
    journal.add(line);
    bool fails;
    {
      std::lock_guard<std::mutex> lock(mu);
      fails = failing.count(line) != 0;
    }
    if (!fails) return std::nullopt;
    // As the real runCmd does, the failure is logged where it happens.
    logMessage(commandFailedMessage(name, args, "exit status 1", "simulated"));
    // A failure returns an error text; std::nullopt means success.
    return "exit status 1";
  }
  std::unique_ptr<Tun2socksChild> startTun2socks(const std::vector<std::string>& argv,
                                                 std::string& error) override {
    // argv[0] is the executable path; the precondition is a non-empty argv.
    journal.add("start " + join(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
    // The start attempt is journaled even when it fails.
    if (startError) {
      error = *startError;
      return nullptr;
    }
    return std::make_unique<FakeChild>(nextPid++, journal, childEndsAtOnce);
  }
  void killAllTun2socks() override { journal.add("taskkill"); }
  // The wait is journaled, not slept, so the 2000 ms start wait costs nothing. With a gate set, it
  // blocks until the test opens it.
  void sleep(std::chrono::milliseconds d) override {
    journal.add("sleep " + std::to_string(d.count()));
    if (waitGateOpened.valid()) waitGateOpened.wait();
  }
};

// The same path in plain form and in JSON-escaped form for request text.
const std::string kPath = R"(C:\Program Files\Tarnik\tun2socks.exe)";
const std::string kPathJson = R"(C:\\Program Files\\Tarnik\\tun2socks.exe)";

const std::string kStart = R"({"tun2socksPath":")" + kPathJson +
                           R"(","socksPort":1080,"tunDevice":"tarnik0","tunIP":"10.255.0.2",)"
                           R"("proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1",)"
                           R"("directRouteIPs":["10.1.2.3","10.1.2.9","198.51.100.4"],)"
                           R"("dnsServers":["1.1.1.1","9.9.9.9","8.8.4.4"]})";

const Lines kStartTools = {
    "netsh|interface|ip|set|address|name=tarnik0|source=static|addr=10.255.0.2|mask=255.254.0.0|"
    "gateway=10.255.0.2",
    "route|add|203.0.113.7|mask|255.255.255.255|192.168.1.1",
    "route|add|10.1.2.3|mask|255.255.255.255|192.168.1.1",
    "route|add|10.1.2.0|mask|255.255.255.0|192.168.1.1",
    "route|add|10.1.2.9|mask|255.255.255.255|192.168.1.1",
    "route|add|198.51.100.4|mask|255.255.255.255|192.168.1.1",
    "route|add|198.51.100.0|mask|255.255.255.0|192.168.1.1",
    "route|add|0.0.0.0|mask|128.0.0.0|10.255.0.2",
    "route|add|128.0.0.0|mask|128.0.0.0|10.255.0.2",
    "netsh|interface|ip|set|dns|tarnik0|static|1.1.1.1",
    "netsh|interface|ip|add|dns|tarnik0|9.9.9.9|index=2",
    "netsh|interface|ip|add|dns|tarnik0|8.8.4.4|index=3",
};

// Unlike the e2e kReset there is no taskkill here: the fake journals killAllTun2socks as a
// separate "taskkill" line.
const Lines kResetTools = {
    "netsh|winhttp|reset|proxy",
    R"(reg|add|HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings|/v|ProxyEnable|/t|REG_DWORD|/d|0|/f)",
    "ipconfig|/flushdns",
};

// The same flattening as in the e2e test: parts in order.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The teardown of kStart's record.
const Lines kFullTeardown = concat({{
                                        "route|delete|0.0.0.0|mask|128.0.0.0",
                                        "route|delete|128.0.0.0|mask|128.0.0.0",
                                        "route|delete|203.0.113.7|mask|255.255.255.255",
                                        "route|delete|10.1.2.3|mask|255.255.255.255",
                                        "route|delete|10.1.2.0|mask|255.255.255.0",
                                        "route|delete|10.1.2.9|mask|255.255.255.255",
                                        "route|delete|198.51.100.4|mask|255.255.255.255",
                                        "route|delete|198.51.100.0|mask|255.255.255.0",
                                    },
                                    kResetTools});

// The log lines written from now on, once there are `n` of them (waiting at
// most a generous minute).
Lines waitForLogLines(std::size_t n) {
  Lines lines;
  // Polls every 10 ms up to 6000 times, about a minute. On timeout it returns the fewer lines it
  // gathered, and the caller's comparison then fails.
  for (int i = 0; i < 6000 && lines.size() < n; ++i) {
    auto more = testing::takeLogLines();
    lines.insert(lines.end(), more.begin(), more.end());
    if (lines.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers call this test's runner from here on; the runner is a fixture member, so each
    // test starts with an empty journal and pids from 4242.
    setTunnelRunner(runner);
    // Only kPath is allowed unless a test sets its own list.
    setTun2socksAllowList({kPath});
    {
      // A hook or alive id left by an earlier test would change what the shared watchdog sees.
      std::lock_guard<std::mutex> lock(probeMu);
      aliveClients.clear();
      probeHook = nullptr;
    }
    // Drops anything journaled or logged before the test body starts.
    runner.journal.take();
    testing::takeLogLines();
  }
  void TearDown() override {
    // The recorded child refers to this test's runner: end it while that
    // runner still exists.
    handleStopTun(request("STOP_TUN", "{}"));
    // The shared watchdog must not keep a cleanup function from this test.
    globalWatchdog().SetCleanupFunc(nullptr);
    testing::takeLogLines();
  }

  static Request request(const std::string& command, const std::string& params) {
    // A decode failure fails the test and yields a default Request.
    auto r = decodeRequest(R"({"id":"r1","command":")" + command + R"(","params":)" + params + "}");
    EXPECT_TRUE(r) << r.error;
    return r ? *r.value : Request{};
  }
  static std::string send(const std::string& command, const std::string& params) {
    // The same dispatcher and handler table as the service; the answer is compared as JSON text.
    Response resp = handleCommand(request(command, params), Platform::Windows, tunnelHandlers());
    return encodeResponse(resp, Platform::Windows);
  }
  // The four required members, with `members` spliced before the closing brace; it must begin with
  // a comma when non-empty.
  static std::string startWith(const std::string& members) {
    return R"({"tun2socksPath":")" + kPathJson +
           R"(","socksPort":1080,"tunDevice":"tarnik0","tunIP":"10.255.0.2")" + members + "}";
  }
  // The journal from the first tool after the start wait on.
  Lines toolsAfterWait() {
    // Takes and clears the journal. A missing wait fails the test and gives an empty list.
    Lines j = runner.journal.take();
    auto wait = std::find(j.begin(), j.end(), "sleep 2000");
    EXPECT_NE(wait, j.end());
    return wait == j.end() ? Lines{} : Lines(wait + 1, j.end());
  }

  // Destroyed after TearDown has stopped the tunnel, so no recorded child refers to a dead runner.
  FakeRunner runner;
};

TEST_F(Tunnel, StartTunRunsTheToolsInOrder) {
  EXPECT_EQ(send("START_TUN", kStart),
            R"({"id":"r1","success":true,"data":{"tun2socksPid":4242}})");
  // The taskkill comes before the start and the 2000 ms wait, and every tool runs after the wait.
  EXPECT_EQ(runner.journal.take(),
            concat({{"taskkill",
                     "start " + kPath + "|-device|tun://tarnik0|-proxy|socks5://127.0.0.1:1080",
                     "sleep 2000"},
                    kStartTools}));
  EXPECT_EQ(testing::takeLogLines(), (Lines{"START_TUN: 设备=tarnik0 socks端口=1080",
                                            "tun2socks 已启动 PID=4242", "START_TUN 完成"}));
  // The record keeps the direct addresses as given, for a later teardown.
  auto record = lastStartParamsCopy();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DirectRouteIPs, (Lines{"10.1.2.3", "10.1.2.9", "198.51.100.4"}));
  EXPECT_EQ(recordedTun2socksPid(), 4242);
}

TEST_F(Tunnel, StartTunVariants) {
  struct Case {
    std::string members;
    Lines tools;  // after the start wait
  };
  const std::string address =
      "netsh|interface|ip|set|address|name=tarnik0|source=static|addr=10.255.0.2|mask=255.254.0."
      "0|gateway=10.255.0.2";
  const Lines halfDefaults = {"route|add|0.0.0.0|mask|128.0.0.0|10.255.0.2",
                              "route|add|128.0.0.0|mask|128.0.0.0|10.255.0.2"};
  const Lines defaultDns = {"netsh|interface|ip|set|dns|tarnik0|static|8.8.8.8",
                            "netsh|interface|ip|add|dns|tarnik0|1.1.1.1|index=2"};
  // Each case replaces the previous child; only the tools after the wait are compared.
  const Case cases[] = {
      // No DNS servers given: the two defaults, "set" then "add" at index 2.
      {"", concat({{address}, halfDefaults, defaultDns})},
      {R"(,"dnsServers":[])", concat({{address}, halfDefaults, defaultDns})},
      {R"(,"dnsServers":["9.9.9.9"])",
       concat({{address}, halfDefaults, {"netsh|interface|ip|set|dns|tarnik0|static|9.9.9.9"}})},
      // The proxy route needs both the proxy and the original gateway.
      {R"(,"proxyServerIP":"203.0.113.7")", concat({{address}, halfDefaults, defaultDns})},
      {R"(,"originalGateway":"192.168.1.1")", concat({{address}, halfDefaults, defaultDns})},
      {R"(,"proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1")",
       concat({{address, "route|add|203.0.113.7|mask|255.255.255.255|192.168.1.1"},
               halfDefaults,
               defaultDns})},
      // Direct routes go out even without a gateway, which is then empty; a
      // non-IPv4 entry gets its host route and no subnet route; an address
      // given twice, two host routes and one subnet route.
      {R"(,"directRouteIPs":["10.1.2.3","2001:db8::1","vpn.example","10.1.2.3"])",
       concat({{address, "route|add|10.1.2.3|mask|255.255.255.255|",
                "route|add|10.1.2.0|mask|255.255.255.0|",
                "route|add|2001:db8::1|mask|255.255.255.255|",
                "route|add|vpn.example|mask|255.255.255.255|",
                "route|add|10.1.2.3|mask|255.255.255.255|"},
               halfDefaults,
               defaultDns})},
      {R"(,"directRouteIPs":["::ffff:192.168.1.5"],"originalGateway":"192.168.1.1")",
       concat({{address, "route|add|::ffff:192.168.1.5|mask|255.255.255.255|192.168.1.1",
                "route|add|192.168.1.0|mask|255.255.255.0|192.168.1.1"},
               halfDefaults,
               defaultDns})},
  };
  for (const auto& c : cases) {
    // Offset 11 means "success":true follows {"id":"r1", at once.
    ASSERT_EQ(send("START_TUN", startWith(c.members)).find(R"("success":true)"), 11u) << c.members;
    EXPECT_EQ(toolsAfterWait(), c.tools) << c.members;
  }
}

TEST_F(Tunnel, FailingToolsDoNotEndTheStart) {
  {
    std::lock_guard<std::mutex> lock(runner.mu);
    runner.failing = {kStartTools[0], kStartTools[2], kStartTools[9]};
  }
  EXPECT_EQ(send("START_TUN", kStart),
            R"({"id":"r1","success":true,"data":{"tun2socksPid":4242}})");
  // Every tool still runs; a failure does not stop the sequence.
  EXPECT_EQ(toolsAfterWait(), kStartTools);
  auto log = testing::takeLogLines();
  // The runner logs each failure, and the start still logs its completion line.
  EXPECT_EQ(
      log, (Lines{"START_TUN: 设备=tarnik0 socks端口=1080", "tun2socks 已启动 PID=4242",
                  "命令执行失败 [netsh interface ip set address name=tarnik0 source=static "
                  "addr=10.255.0.2 mask=255.254.0.0 gateway=10.255.0.2]: exit status 1 (simulated)",
                  "命令执行失败 [route add 10.1.2.3 mask 255.255.255.255 192.168.1.1]: exit "
                  "status 1 (simulated)",
                  "命令执行失败 [netsh interface ip set dns tarnik0 static 1.1.1.1]: exit status "
                  "1 (simulated)",
                  "START_TUN 完成"}));
}

TEST_F(Tunnel, RefusedPathLeavesTheRunningTunnelAlone) {
  // A running tunnel whose record and child must survive the refusals.
  ASSERT_NE(send("START_TUN", kStart).find("4242"), std::string::npos);
  runner.journal.take();
  testing::takeLogLines();
  // The first element is the JSON text sent, the second the path as it appears in the encoded
  // error. Backslashes are escaped again there, so the two are equal.
  const std::pair<std::string, std::string> refused[] = {
      {R"(C:\\Temp\\tun2socks.exe)", R"(C:\\Temp\\tun2socks.exe)"},
      // No normalisation: another spelling of the same file is refused.
      {R"(C:/Program Files/Tarnik/tun2socks.exe)", "C:/Program Files/Tarnik/tun2socks.exe"},
      {R"(C:\\Program Files\\Tarnik\\..\\Tarnik\\tun2socks.exe)",
       R"(C:\\Program Files\\Tarnik\\..\\Tarnik\\tun2socks.exe)"},
      {R"(tun2socks.exe)", "tun2socks.exe"},
  };
  for (const auto& [path, shown] : refused) {
    std::string params = R"({"tun2socksPath":")" + path +
                         R"(","socksPort":1080,"tunDevice":"tarnik0","tunIP":"10.255.0.2"})";
    EXPECT_EQ(
        send("START_TUN", params),
        R"({"id":"r1","success":false,"error":"tun2socks 启动失败: 路径不在 tun2socks 白名单中: )" +
            shown + R"("})");
  }
  // No refused start ran anything, not even the taskkill, and none logged its start line.
  EXPECT_EQ(runner.journal.take(), Lines{});
  EXPECT_EQ(testing::takeLogLines(), Lines{});
  // The running tunnel's child and record are unchanged.
  EXPECT_EQ(recordedTun2socksPid(), 4242);
  ASSERT_TRUE(lastStartParamsCopy());
  EXPECT_EQ(lastStartParamsCopy()->ProxyServerIP, "203.0.113.7");
}

TEST_F(Tunnel, AllowListIgnoresLetterCaseAndKeepsOnlyAbsolutePaths) {
  // The return value lists the entries dropped as not absolute. A UNC path is kept;
  // C:tun2socks.exe is dropped because it names no root.
  EXPECT_EQ(setTun2socksAllowList({R"(c:\tarnik\TUN2SOCKS.exe)", "tun2socks.exe",
                                   R"(\\server\share\tun2socks.exe)", R"(bin\tun2socks.exe)",
                                   R"(C:tun2socks.exe)"}),
            (Lines{"tun2socks.exe", R"(bin\tun2socks.exe)", "C:tun2socks.exe"}));
  // Only letter case is ignored: a trailing space, a doubled backslash or an empty path is
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {R"(C:\Tarnik\tun2socks.EXE)", true},      {R"(c:\tarnik\tun2socks.exe)", true},
      {R"(\\SERVER\share\tun2socks.exe)", true}, {"tun2socks.exe", false},
      {R"(bin\tun2socks.exe)", false},           {R"(C:\tarnik\tun2socks.exe )", false},
      {R"(C:\tarnik\\tun2socks.exe)", false},    {"", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(tun2socksAllowed(path), allowed) << path;
  // An empty list refuses every path.
  EXPECT_EQ(setTun2socksAllowList({}), Lines{});
  EXPECT_FALSE(tun2socksAllowed(R"(c:\tarnik\tun2socks.exe)"));
}

TEST_F(Tunnel, MultiStringEntries) {
  // Each pair is a raw multi-string value and the entries expected from it; explicit lengths keep
  // the embedded NULs.
  const std::pair<std::u16string, std::vector<std::u16string>> cases[] = {
      {std::u16string(u"C:\\a.exe\0D:\\b.exe\0\0", 19), {u"C:\\a.exe", u"D:\\b.exe"}},
      {std::u16string(u"C:\\a.exe\0", 9), {u"C:\\a.exe"}},
      // Without its terminators, as a value written carelessly may be.
      {u"C:\\a.exe", {u"C:\\a.exe"}},
      // An empty entry ends the list.
      {std::u16string(u"C:\\a.exe\0\0D:\\b.exe\0\0", 20), {u"C:\\a.exe"}},
      {std::u16string(u"\0", 1), {}},
      {u"", {}},
  };
  for (const auto& [value, entries] : cases) EXPECT_EQ(splitMultiString(value), entries);
}

TEST_F(Tunnel, StartFailures) {
  // The start fails with this text, which has quotes and backslashes.
  runner.startError = R"(exec: "C:\Program Files\Tarnik\tun2socks.exe": Access is denied.)";
  // The error is prefixed and JSON-escaped in the answer.
  EXPECT_EQ(
      send("START_TUN", kStart),
      R"({"id":"r1","success":false,"error":"tun2socks 启动失败: exec: \"C:\\Program Files\\Tarnik\\tun2socks.exe\": Access is denied."})");
  // No wait is journaled: nothing follows a failed start.
  EXPECT_EQ(runner.journal.take(),
            (Lines{"taskkill",
                   "start " + kPath + "|-device|tun://tarnik0|-proxy|socks5://127.0.0.1:1080"}));
  EXPECT_EQ(testing::takeLogLines(), (Lines{"START_TUN: 设备=tarnik0 socks端口=1080"}));
  // A failed spawn records neither a child nor parameters.
  EXPECT_EQ(recordedTun2socksPid(), std::nullopt);
  EXPECT_FALSE(lastStartParamsCopy());
  runner.startError.reset();

  // A child that is gone when the wait ends: no tool runs, nothing more is
  // recorded, and the ended child stays until the next stop clears it.
  runner.childEndsAtOnce = true;
  // The child exists but has ended when the wait is over.
  EXPECT_EQ(send("START_TUN", kStart),
            R"({"id":"r1","success":false,"error":"tun2socks 启动后立即退出"})");
  EXPECT_EQ(
      runner.journal.take(),
      (Lines{"taskkill", "start " + kPath + "|-device|tun://tarnik0|-proxy|socks5://127.0.0.1:1080",
             "sleep 2000"}));
  EXPECT_EQ(testing::takeLogLines(),
            (Lines{"START_TUN: 设备=tarnik0 socks端口=1080", "tun2socks 已启动 PID=4242"}));
  // The ended child is still recorded, so the next teardown kills it.
  EXPECT_EQ(recordedTun2socksPid(), 4242);
  EXPECT_FALSE(lastStartParamsCopy());
  // The watchdog was not armed: 0 is the value with no client recorded.
  EXPECT_EQ(globalWatchdog().electronPID(), 0);
  cleanupAllTun();
  // Without a record only the reset tools run; the recorded child is killed and then the taskkill
  // follows.
  EXPECT_EQ(runner.journal.take(), concat({kResetTools, {"kill 4242", "taskkill"}}));
  EXPECT_EQ(recordedTun2socksPid(), std::nullopt);
}

TEST_F(Tunnel, SecondStartReplacesTheChildAndKeepsEarlierRoutes) {
  ASSERT_NE(send("START_TUN", kStart).find("4242"), std::string::npos);
  runner.journal.take();
  std::string second =
      startWith(R"(,"directRouteIPs":["192.0.2.8"],"originalGateway":"192.168.1.1")");
  // The next pid from the fake, with no stop in between.
  EXPECT_EQ(send("START_TUN", second),
            R"({"id":"r1","success":true,"data":{"tun2socksPid":4243}})");
  Lines j = runner.journal.take();
  ASSERT_GE(j.size(), 3u);
  // The old child is killed before the taskkill and the new start.
  EXPECT_EQ(Lines(j.begin(), j.begin() + 3),
            (Lines{"kill 4242", "taskkill",
                   "start " + kPath + "|-device|tun://tarnik0|-proxy|socks5://127.0.0.1:1080"}));
  // No route delete: the first start's routes are left in place.
  for (const auto& line : j) EXPECT_EQ(line.find("delete"), std::string::npos) << line;
  EXPECT_EQ(lastStartParamsCopy()->DirectRouteIPs, (Lines{"192.0.2.8"}));
  // The later record is what a teardown removes.
  cleanupAllTun();
  // The teardown removes only the second record's routes, then kills child 4243.
  EXPECT_EQ(runner.journal.take(),
            concat({{"route|delete|0.0.0.0|mask|128.0.0.0", "route|delete|128.0.0.0|mask|128.0.0.0",
                     "route|delete|192.0.2.8|mask|255.255.255.255",
                     "route|delete|192.0.2.0|mask|255.255.255.0"},
                    kResetTools,
                    {"kill 4243", "taskkill"}}));
}

TEST_F(Tunnel, StopTun) {
  // No parameters: the two half-default routes, then the settings.
  EXPECT_EQ(send("STOP_TUN", "{}"), R"({"id":"r1","success":true})");
  // Without a record or child, the taskkill is the only step after the reset tools.
  EXPECT_EQ(
      runner.journal.take(),
      concat({{"route|delete|0.0.0.0|mask|128.0.0.0", "route|delete|128.0.0.0|mask|128.0.0.0"},
              kResetTools,
              {"taskkill"}}));
  EXPECT_EQ(testing::takeLogLines(), (Lines{"STOP_TUN: 设备=", "STOP_TUN 完成"}));
  for (const char* params : {"null", "{}"}) {
    EXPECT_EQ(send("STOP_TUN", params), R"({"id":"r1","success":true})");
    // Six lines: two deletes, three resets and the taskkill. A "null" parameter object acts like
    // {}.
    EXPECT_EQ(runner.journal.take().size(), 6u) << params;
  }

  // Everything: the addresses come from the request; two in one /24 give
  // one subnet delete; the proxy route goes without a gateway.
  setAlive(77, true);
  ASSERT_NE(send("START_TUN", startWith(R"(,"electronPID":77)")).find("4242"), std::string::npos);
  EXPECT_TRUE(globalWatchdog().running());
  runner.journal.take();
  testing::takeLogLines();
  // There is no originalGateway: the deletes take no gateway.
  EXPECT_EQ(send("STOP_TUN", R"({"tunDevice":"tarnik0","tunIP":"10.255.0.2",)"
                             R"("proxyServerIP":"203.0.113.7",)"
                             R"("directRouteIPs":["10.1.2.3","10.1.2.9","198.51.100.4"]})"),
            R"({"id":"r1","success":true})");
  // All three direct addresses and their two /24s are deleted, then child 4242 is killed.
  EXPECT_EQ(runner.journal.take(), concat({kFullTeardown, {"kill 4242", "taskkill"}}));
  EXPECT_EQ(testing::takeLogLines(), (Lines{"STOP_TUN: 设备=tarnik0", "STOP_TUN 完成"}));
  // STOP_TUN disarms the watchdog and clears both the record and the child.
  EXPECT_FALSE(globalWatchdog().running());
  EXPECT_EQ(globalWatchdog().electronPID(), 0);
  EXPECT_FALSE(lastStartParamsCopy());
  EXPECT_EQ(recordedTun2socksPid(), std::nullopt);

  // No tunnel up: every delete is attempted, failures are logged by the
  // runner, and the answer is still a success.
  {
    std::lock_guard<std::mutex> lock(runner.mu);
    runner.failing = {"route|delete|0.0.0.0|mask|128.0.0.0",
                      "route|delete|128.0.0.0|mask|128.0.0.0"};
  }
  // With no tunnel the two half-default deletes fail, yet the answer is still a success.
  EXPECT_EQ(send("STOP_TUN", "{}"), R"({"id":"r1","success":true})");
  // All six steps still run.
  EXPECT_EQ(runner.journal.take().size(), 6u);
  EXPECT_EQ(
      testing::takeLogLines(),
      (Lines{"STOP_TUN: 设备=",
             "命令执行失败 [route delete 0.0.0.0 mask 128.0.0.0]: exit status 1 (simulated)",
             "命令执行失败 [route delete 128.0.0.0 mask 128.0.0.0]: exit status 1 (simulated)",
             "STOP_TUN 完成"}));
}

TEST_F(Tunnel, CleanupAllTunRunsTheRecordOrOnlyTheLastFourSteps) {
  // With nothing recorded, only the resets and the taskkill run.
  cleanupAllTun();
  EXPECT_EQ(runner.journal.take(), concat({kResetTools, {"taskkill"}}));

  ASSERT_NE(send("START_TUN", kStart).find("4242"), std::string::npos);
  runner.journal.take();
  testing::takeLogLines();
  cleanupAllTun();
  EXPECT_EQ(runner.journal.take(), concat({kFullTeardown, {"kill 4242", "taskkill"}}));
  // It writes no line of its own, so failures would show only as runner lines.
  EXPECT_EQ(testing::takeLogLines(), Lines{}) << "it writes no line of its own";
  // The record stays: a second run tears the same tunnel down again.
  ASSERT_TRUE(lastStartParamsCopy());
  // The child was cleared by the first run, so there is no kill this time.
  cleanupAllTun();
  EXPECT_EQ(runner.journal.take(), concat({kFullTeardown, {"taskkill"}}));

  send("STOP_TUN", "{}");
  runner.journal.take();
  cleanupAllTun();
  EXPECT_EQ(runner.journal.take(), concat({kResetTools, {"taskkill"}}));
}

TEST_F(Tunnel, CleanupAllTunWaitsForAStartInProgress) {
  std::promise<void> gate;
  // Makes the fake's wait block, holding START_TUN inside its start wait.
  runner.waitGateOpened = gate.get_future().share();
  std::thread start([&] { send("START_TUN", kStart); });
  // From here START_TUN is known to be waiting.
  ASSERT_TRUE(runner.journal.waitFor("sleep 2000"));
  // Set just before the call, so the main thread knows the teardown thread has reached
  // cleanupAllTun.
  std::atomic<bool> cleanupCalled = false;
  std::thread teardown([&] {
    cleanupCalled = true;
    cleanupAllTun();
  });
  while (!cleanupCalled) std::this_thread::yield();
  // Give the teardown every chance to overtake; it must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Nothing after the wait: cleanupAllTun has not run any step while the start is held.
  EXPECT_EQ(runner.journal.copy().back(), "sleep 2000");
  gate.set_value();
  start.join();
  teardown.join();
  // A reset future makes later waits in this test skip the gate.
  runner.waitGateOpened = {};
  Lines j = runner.journal.take();
  auto wait = std::find(j.begin(), j.end(), "sleep 2000");
  ASSERT_NE(wait, j.end());
  // The start's tools, then the full teardown of that record: the cleanup ran only after the start
  // finished.
  EXPECT_EQ(Lines(wait + 1, j.end()),
            concat({kStartTools, kFullTeardown, {"kill 4242", "taskkill"}}));
}

TEST_F(Tunnel, WatchdogTearsDownWhenTheClientEnds) {
  setAlive(77, true);
  // The count of monitor tasks started; it must rise by exactly one for a start with a client id.
  int tasks = globalWatchdog().tasksStarted();
  ASSERT_NE(send("START_TUN", startWith(R"(,"electronPID":77,"directRouteIPs":["10.1.2.3"])"))
                .find("4242"),
            std::string::npos);
  EXPECT_EQ(globalWatchdog().electronPID(), 77);
  EXPECT_EQ(globalWatchdog().tasksStarted(), tasks + 1);
  runner.journal.take();
  testing::takeLogLines();

  // The next 20 ms tick finds the client gone and fires.
  setAlive(77, false);
  // The taskkill is the teardown's last step, so its appearance marks the end.
  ASSERT_TRUE(runner.journal.waitFor("taskkill"));
  EXPECT_FALSE(globalWatchdog().running());
  EXPECT_EQ(runner.journal.take(),
            concat({{"route|delete|0.0.0.0|mask|128.0.0.0", "route|delete|128.0.0.0|mask|128.0.0.0",
                     "route|delete|10.1.2.3|mask|255.255.255.255",
                     "route|delete|10.1.2.0|mask|255.255.255.0"},
                    kResetTools,
                    {"kill 4242", "taskkill"}}));
  // One line from the watchdog's detection and one from the teardown.
  EXPECT_EQ(testing::takeLogLines(), (Lines{"Watchdog: Electron 进程 77 已退出，触发清理",
                                            "Watchdog 触发：Electron 进程已退出，开始清理 TUN"}));
  // The record stays for the teardown at service stop.
  ASSERT_TRUE(lastStartParamsCopy());
  EXPECT_EQ(lastStartParamsCopy()->DirectRouteIPs, (Lines{"10.1.2.3"}));

  // A START_TUN without a client id records 0 and starts no monitor.
  tasks = globalWatchdog().tasksStarted();
  // A second child, 4243, replaces the first without a stop in between.
  ASSERT_NE(send("START_TUN", kStart).find("4243"), std::string::npos);
  EXPECT_EQ(globalWatchdog().electronPID(), 0);
  EXPECT_FALSE(globalWatchdog().running());
  EXPECT_EQ(globalWatchdog().tasksStarted(), tasks);
}

TEST_F(Tunnel, LateWatchdogTeardownAfterStopTunOnlyLogs) {
  setAlive(78, true);
  // The client is alive, so ticks pass until the hook below acts.
  ASSERT_NE(send("START_TUN", startWith(R"(,"electronPID":78)")).find("4242"), std::string::npos);
  // Hold the next tick after it has copied the id and the teardown, run a
  // STOP_TUN meanwhile, then let the probe find the client gone.
  std::promise<void> ticked;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> once = false;
  {
    std::lock_guard<std::mutex> lock(probeMu);
    // Acts only on the first tick (exchange returns the old value). It signals `ticked`, then
    // blocks that tick until `release` is set. `released` is captured by value so it outlives this
    // block.
    probeHook = [&, released](int64_t) {
      if (once.exchange(true)) return;
      ticked.set_value();
      released.wait();
    };
  }
  // The tick is now held between its copy and its verdict.
  ticked.get_future().wait();
  // Clears the record while the tick is held.
  EXPECT_EQ(send("STOP_TUN", "{}"), R"({"id":"r1","success":true})");
  // The held tick's verdict will be "gone".
  setAlive(78, false);
  runner.journal.take();
  testing::takeLogLines();
  // Lets the tick go on to its verdict and the teardown.
  release.set_value();
  // Both lines still appear: the teardown runs and logs even though the record is gone.
  EXPECT_EQ(waitForLogLines(2), (Lines{"Watchdog: Electron 进程 78 已退出，触发清理",
                                       "Watchdog 触发：Electron 进程已退出，开始清理 TUN"}));
  // The teardown logs under the tunnel lock; once the lock is free again it
  // has finished.
  recordedTun2socksPid();
  {
    // Later ticks must not call a hook whose captures end with this test.
    std::lock_guard<std::mutex> lock(probeMu);
    probeHook = nullptr;
  }
  // No tool ran: the teardown found no record.
  EXPECT_EQ(runner.journal.take(), Lines{}) << "the record was gone: nothing to tear down";
}

TEST_F(Tunnel, AddRoutesCountsSucceededHostRoutes) {
  struct Case {
    std::string params;
    std::set<std::string> failing;
    Lines journal;
    int added;
  };
  const Case cases[] = {
      {R"({"ips":["10.0.0.1","10.0.0.2","192.168.7.1","10.0.0.1","2001:db8::1"],"gateway":"192.168.1.1"})",
       {"route|add|10.0.0.2|mask|255.255.255.255|192.168.1.1",
        "route|add|10.0.0.0|mask|255.255.255.0|192.168.1.1"},
       {"route|add|10.0.0.1|mask|255.255.255.255|192.168.1.1",
        "route|add|10.0.0.0|mask|255.255.255.0|192.168.1.1",
        "route|add|10.0.0.2|mask|255.255.255.255|192.168.1.1",
        "route|add|192.168.7.1|mask|255.255.255.255|192.168.1.1",
        "route|add|192.168.7.0|mask|255.255.255.0|192.168.1.1",
        "route|add|10.0.0.1|mask|255.255.255.255|192.168.1.1",
        "route|add|2001:db8::1|mask|255.255.255.255|192.168.1.1"},
       4},
      // Every host route fails: still a success, with 0.
      {R"({"ips":["10.9.9.9"],"gateway":"192.168.1.1"})",
       {"route|add|10.9.9.9|mask|255.255.255.255|192.168.1.1"},
       {"route|add|10.9.9.9|mask|255.255.255.255|192.168.1.1",
        "route|add|10.9.9.0|mask|255.255.255.0|192.168.1.1"},
       0},
      // A non-IPv4 entry that the tool accepts counts; it gets no subnet.
      {R"({"ips":["vpn.example"],"gateway":"10.0.0.1"})",
       {},
       {"route|add|vpn.example|mask|255.255.255.255|10.0.0.1"},
       1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(runner.mu);
      // Set under the runner's lock, as runCmd reads it under that lock.
      runner.failing = c.failing;
    }
    // Every case is a success, whatever the count.
    EXPECT_EQ(send("ADD_ROUTES", c.params),
              R"({"id":"r1","success":true,"data":{"added":)" + std::to_string(c.added) + "}}")
        << c.params;
    // The exact command sequence, /24s included.
    EXPECT_EQ(runner.journal.take(), c.journal) << c.params;
    // Only the runner's failure lines; the handler writes none of its own.
    EXPECT_EQ(testing::takeLogLines().size(), c.failing.size()) << c.params;
  }
}

TEST_F(Tunnel, RefusalsBeforeAnythingRuns) {
  // A value that begins with "-" makes each command refuse its parameters before any tool runs.
  const std::pair<std::string, std::string> cases[] = {
      {"START_TUN", startWith(R"(,"originalGateway":"-p")")},
      {"START_TUN", startWith(R"(,"dnsServers":["1.1.1.1","-x"])")},
      {"STOP_TUN", R"({"proxyServerIP":"-f"})"},
      {"STOP_TUN", R"({"directRouteIPs":["10.0.0.1","-p"]})"},
      {"ADD_ROUTES", R"({"ips":["10.0.0.1"],"gateway":"-p"})"},
  };
  for (const auto& [command, params] : cases) {
    // The error begins with the command name and the invalid-parameter prefix; the detail after it
    // is not compared.
    std::string got = send(command, params);
    EXPECT_NE(got.find(R"("success":false,"error":")" + command + " 参数无效: "), std::string::npos)
        << got;
  }
  // tun2socksPath, socksPort and tunIP are missing, which is refused with the list of required
  // members.
  EXPECT_EQ(
      send("START_TUN", R"({"tunDevice":"tarnik0"})"),
      R"j({"id":"r1","success":false,"error":"缺少必要参数 (tun2socksPath/socksPort/tunDevice/tunIP)"})j");
  // An empty ips array counts as missing.
  EXPECT_EQ(send("ADD_ROUTES", R"({"ips":[],"gateway":"192.168.1.1"})"),
            R"({"id":"r1","success":false,"error":"缺少 ips 或 gateway 参数"})");
  // None of the refusals ran a tool or logged a line.
  EXPECT_EQ(runner.journal.take(), Lines{});
  EXPECT_EQ(testing::takeLogLines(), Lines{});
}

}  // namespace
}  // namespace tarnik::win
