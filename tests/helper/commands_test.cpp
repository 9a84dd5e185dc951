// The macOS tunnel handlers against a runner that records instead of acting.
#include "commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "allowlist.hpp"
#include "dispatch.hpp"
#include "test_log.hpp"

namespace tarnik {
namespace {

using Argv = std::vector<std::string>;

// Stands in for a started tun2socks and writes into the runner's journal by reference, so stops
// appear in order among the commands and the child must not outlive the runner. stop() returns
// true only when it had to kill (ignoresTerm_). Once stopped, ended_ is set, so any later stop
// logs "(already ended)" and returns false.
struct FakeChild : Child {
  FakeChild(int64_t pid, std::vector<std::string>& journal, bool endsAtOnce, bool ignoresTerm)
      : pid_(pid), journal_(journal), ended_(endsAtOnce), ignoresTerm_(ignoresTerm) {}
  int64_t pid() const override { return pid_; }
  bool ended() override { return ended_; }
  bool stop(std::chrono::milliseconds) override {
    if (ended_) {
      journal_.push_back("stop " + std::to_string(pid_) + " (already ended)");
      return false;
    }
    ended_ = true;
    journal_.push_back("stop " + std::to_string(pid_) + (ignoresTerm_ ? " (killed)" : ""));
    return ignoresTerm_;
  }
  int64_t pid_;
  std::vector<std::string>& journal_;
  bool ended_;
  bool ignoresTerm_;
};

// Records every action as one line: the argument vector joined with "|".
struct FakeRunner : Runner {
  std::vector<std::string> journal;
  // A command line missing from this map gets a default-constructed ExecResult, which the handlers
  // treat as success in these tests.
  std::map<std::string, ExecResult> results;  // by joined argument vector
  // When set, start() records the attempt, reports this text and returns no child.
  std::optional<std::string> startError;
  bool childEndsAtOnce = false;
  bool childIgnoresTerm = false;
  // PIDs count up per start, so a second start in the same test gets 4243.
  int64_t nextPid = 4242;

  static std::string join(const std::string& program, const Argv& args) {
    std::string s = program;
    for (const auto& a : args) s += "|" + a;
    return s;
  }
  ExecResult safeExec(const std::string& name, const Argv& args) override {
    std::string line = join(name, args);
    journal.push_back(line);
    auto it = results.find(line);
    return it == results.end() ? ExecResult{} : it->second;
  }
  void waitForProcess(int seconds) override {
    journal.push_back("sleep " + std::to_string(seconds));
  }
  std::unique_ptr<Child> start(const Argv& argv, std::string& error) override {
    // The "start " prefix keeps spawned children apart from commands run through safeExec; the
    // attempt is recorded even when startError makes it fail.
    journal.push_back("start " + join(argv[0], Argv(argv.begin() + 1, argv.end())));
    if (startError) {
      error = *startError;
      return nullptr;
    }
    return std::make_unique<FakeChild>(nextPid++, journal, childEndsAtOnce, childIgnoresTerm);
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner is global. TearDown puts systemRunner back so no later code calls into this
    // fixture's destroyed FakeRunner.
    setCommandRunner(runner);
    tun2socksAllowList = {"/opt/tarnik/tun2socks"};
    // Leave no child recorded from an earlier test.
    handleStopTun(request("STOP_TUN", "{}"));
    runner.journal.clear();
    testing::takeLogLines();
  }
  void TearDown() override { setCommandRunner(systemRunner()); }

  static Request request(const std::string& command, const std::string& params) {
    // params is pasted in as raw JSON, so it must already be a valid object; every request gets id
    // r1.
    auto r = decodeRequest(R"({"id":"r1","command":")" + command + R"(","params":)" + params + "}");
    EXPECT_TRUE(r) << r.error;
    // If decoding fails, the EXPECT reports it and an empty Request is used so the test can go on.
    return r ? *r.value : Request{};
  }
  std::string send(const std::string& command, const std::string& params) {
    // Goes through the macOS dispatch and the encoder, so the tests compare the exact wire text
    // the client would receive.
    Response resp = handleCommand(request(command, params), Platform::MacOS,
                                  Handlers{handleStartTun, handleStopTun, handleAddRoutes});
    return encodeResponse(resp, Platform::MacOS);
  }
  FakeRunner runner;
};

const std::string kStart =
    R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1080,"tunDevice":"utun9",)"
    R"("tunIP":"10.0.85.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1",)"
    R"("directRouteIPs":["10.1.2.3","10.1.2.9"],"networkServiceName":"Wi-Fi"})";

TEST_F(Commands, StartTunRunsTheToolsInOrder) {
  EXPECT_EQ(send("START_TUN", kStart),
            R"({"id":"r1","success":true,"data":{"tun2socksPid":4242}})");
  EXPECT_EQ(runner.journal,
            (Argv{
                "/usr/bin/xattr|-cr|/opt/tarnik/tun2socks",
                "/usr/bin/pkill|-f|tun2socks.*utun9",
                "start /opt/tarnik/tun2socks|-device|tun://utun9|-proxy|socks5://127.0.0.1:1080",
                "sleep 2",
                "/sbin/ifconfig|utun9|10.0.85.2|10.0.85.2|up",
                "/sbin/route|add|-host|203.0.113.7|192.168.1.1",
                "/sbin/route|add|-host|10.1.2.3|192.168.1.1",
                "/sbin/route|add|-net|10.1.2.0/24|192.168.1.1",
                "/sbin/route|add|-host|10.1.2.9|192.168.1.1",
                "/sbin/route|add|-net|0.0.0.0/1|10.0.85.2",
                "/sbin/route|add|-net|128.0.0.0/1|10.0.85.2",
                "/usr/sbin/networksetup|-setv6off|Wi-Fi",
                "/usr/sbin/networksetup|-setdnsservers|Wi-Fi|8.8.8.8|1.1.1.1",
            }));
  EXPECT_EQ(testing::takeLogLines(),
            (Argv{"START_TUN: tun2socks=/opt/tarnik/tun2socks socks=1080 device=utun9",
                  "tun2socks started, PID=4242", "START_TUN completed successfully"}));
}

TEST_F(Commands, StartTunVariantsOfProxyServiceAndDns) {
  struct Case {
    std::string params;
    std::vector<std::string> wantTail;  // the journal after ifconfig
  };
  const std::string head =
      R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1080,"tunDevice":"utun9","tunIP":"10.0.85.2")";
  // The first case passes the given DNS list through, including an IPv6 server. The second has no
  // networkServiceName, so networksetup never runs. In the third, without originalGateway, no
  // proxy host route appears and the direct routes carry an empty gateway argument.
  const Case cases[] = {
      {head +
           R"(,"networkServiceName":"Wi-Fi","dnsServers":["9.9.9.9","1.0.0.1","2001:4860:4860::8888"]})",
       {"/sbin/route|add|-net|0.0.0.0/1|10.0.85.2", "/sbin/route|add|-net|128.0.0.0/1|10.0.85.2",
        "/usr/sbin/networksetup|-setv6off|Wi-Fi",
        "/usr/sbin/networksetup|-setdnsservers|Wi-Fi|9.9.9.9|1.0.0.1|2001:4860:4860::8888"}},
      {head + R"(,"dnsServers":["9.9.9.9"]})",
       {"/sbin/route|add|-net|0.0.0.0/1|10.0.85.2", "/sbin/route|add|-net|128.0.0.0/1|10.0.85.2"}},
      {head + R"(,"proxyServerIP":"203.0.113.7","directRouteIPs":["8.8.4.4"]})",
       {"/sbin/route|add|-host|8.8.4.4|", "/sbin/route|add|-net|8.8.4.0/24|",
        "/sbin/route|add|-net|0.0.0.0/1|10.0.85.2", "/sbin/route|add|-net|128.0.0.0/1|10.0.85.2"}},
  };
  for (const auto& c : cases) {
    runner.journal.clear();
    // Offset 11 is just past {"id":"r1", which is 11 characters, so this checks that success is
    // true.
    ASSERT_EQ(send("START_TUN", c.params).find(R"("success":true)"), 11u) << c.params;
    // Only the part after ifconfig differs between cases, so the comparison starts there.
    auto ifconfig = std::find(runner.journal.begin(), runner.journal.end(),
                              "/sbin/ifconfig|utun9|10.0.85.2|10.0.85.2|up");
    ASSERT_NE(ifconfig, runner.journal.end());
    EXPECT_EQ(Argv(ifconfig + 1, runner.journal.end()), c.wantTail) << c.params;
  }
}

TEST_F(Commands, StartTunFailures) {
  // Not on the allow list: nothing runs, nothing is logged.
  EXPECT_EQ(
      send("START_TUN",
           R"({"tun2socksPath":"/tmp/tun2socks","socksPort":1,"tunDevice":"u","tunIP":"i"})"),
      R"({"id":"r1","success":false,"error":"failed to start tun2socks: binary not in whitelist: /tmp/tun2socks"})");
  EXPECT_TRUE(runner.journal.empty());
  EXPECT_TRUE(testing::takeLogLines().empty());

  // The runner's error text is passed back behind the "failed to start tun2socks: " prefix.
  runner.startError = "fork/exec /opt/tarnik/tun2socks: permission denied";
  EXPECT_EQ(
      send("START_TUN", kStart),
      R"({"id":"r1","success":false,"error":"failed to start tun2socks: fork/exec /opt/tarnik/tun2socks: permission denied"})");
  // The start attempt is the last entry: nothing runs after a failed start.
  EXPECT_EQ(runner.journal.back().rfind("start ", 0), 0u);
  runner.startError.reset();

  runner.journal.clear();
  // A child that has already ended is detected after the 2-second wait, and nothing runs after it.
  runner.childEndsAtOnce = true;
  EXPECT_EQ(send("START_TUN", kStart),
            R"({"id":"r1","success":false,"error":"tun2socks exited immediately"})");
  EXPECT_EQ(runner.journal.back(), "sleep 2");
  runner.childEndsAtOnce = false;

  runner.journal.clear();
  testing::takeLogLines();
  // The first member is the tool's output and the second its error. The response joins them as
  // error, " - ", output.
  runner.results["/sbin/ifconfig|utun9|10.0.85.2|10.0.85.2|up"] = {
      "ifconfig: interface utun9 does not exist", "exit status 1"};
  EXPECT_EQ(
      send("START_TUN", kStart),
      R"({"id":"r1","success":false,"error":"ifconfig failed: exit status 1 - ifconfig: interface utun9 does not exist"})");
  // The ended child of the previous request was cleared first, this one is
  // stopped after the failure, and no route is touched.
  EXPECT_EQ(runner.journal,
            (Argv{"/usr/bin/xattr|-cr|/opt/tarnik/tun2socks", "stop 4242 (already ended)",
                  "/usr/bin/pkill|-f|tun2socks.*utun9",
                  "start /opt/tarnik/tun2socks|-device|tun://utun9|-proxy|socks5://127.0.0.1:1080",
                  "sleep 2", "/sbin/ifconfig|utun9|10.0.85.2|10.0.85.2|up", "stop 4243",
                  "/usr/bin/pkill|-f|tun2socks.*utun9"}));
  auto log = testing::takeLogLines();
  // The third log line reports both the output and the error of the failed ifconfig.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2],
            "ifconfig output: ifconfig: interface utun9 does not exist, error: exit status 1");
}

TEST_F(Commands, SecondStartReplacesTheChildAndKeepsOldRoutes) {
  ASSERT_NE(send("START_TUN", kStart).find("4242"), std::string::npos);
  runner.journal.clear();
  ASSERT_NE(send("START_TUN", kStart).find("4243"), std::string::npos);
  // Entry 0 is xattr. The previous child is stopped and its device's processes killed before the
  // new start, and no route is deleted, so the old routes stay.
  EXPECT_EQ(runner.journal[1], "stop 4242");
  EXPECT_EQ(runner.journal[2], "/usr/bin/pkill|-f|tun2socks.*utun9");
  for (const auto& line : runner.journal) EXPECT_EQ(line.find("delete"), std::string::npos);
}

TEST_F(Commands, StopTunWithNothingAndWithEverything) {
  EXPECT_EQ(send("STOP_TUN", "{}"), R"({"id":"r1","success":true})");
  // With empty params, the /1 deletes get an empty gateway and the pattern for an empty device
  // matches any tun2socks process. No stop appears because SetUp already cleared the child.
  EXPECT_EQ(runner.journal,
            (Argv{"/sbin/route|delete|-net|0.0.0.0/1|", "/sbin/route|delete|-net|128.0.0.0/1|",
                  "/usr/bin/pkill|-f|tun2socks.*"}));
  EXPECT_EQ(testing::takeLogLines(),
            (Argv{"STOP_TUN: device=", "STOP_TUN completed successfully"}));

  ASSERT_NE(send("START_TUN", kStart).find("4242"), std::string::npos);
  runner.journal.clear();
  EXPECT_EQ(send("STOP_TUN", kStart), R"({"id":"r1","success":true})");
  // Stopping with the start's params undoes it in reverse layers: first the /1 routes, then the
  // proxy and direct routes, then IPv6 and DNS are restored, and last the child is stopped and
  // pkill runs.
  EXPECT_EQ(runner.journal, (Argv{"/sbin/route|delete|-net|0.0.0.0/1|10.0.85.2",
                                  "/sbin/route|delete|-net|128.0.0.0/1|10.0.85.2",
                                  "/sbin/route|delete|-host|203.0.113.7|192.168.1.1",
                                  "/sbin/route|delete|-host|10.1.2.3|192.168.1.1",
                                  "/sbin/route|delete|-net|10.1.2.0/24|192.168.1.1",
                                  "/sbin/route|delete|-host|10.1.2.9|192.168.1.1",
                                  "/usr/sbin/networksetup|-setv6automatic|Wi-Fi",
                                  "/usr/sbin/networksetup|-setdnsservers|Wi-Fi|empty", "stop 4242",
                                  "/usr/bin/pkill|-f|tun2socks.*utun9"}));
  EXPECT_FALSE(globalWatchdog.running());
}

TEST_F(Commands, ChildThatIgnoresSigtermIsKilledAndLogged) {
  // stop() will report a kill. FakeChild ignores its timeout, so the 5000 ms in the log comes from
  // the handler's own value.
  runner.childIgnoresTerm = true;
  ASSERT_NE(send("START_TUN", kStart).find("4242"), std::string::npos);
  testing::takeLogLines();
  EXPECT_EQ(send("STOP_TUN", R"({"tunDevice":"utun9"})"), R"({"id":"r1","success":true})");
  EXPECT_NE(std::find(runner.journal.begin(), runner.journal.end(), "stop 4242 (killed)"),
            runner.journal.end());
  auto log = testing::takeLogLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "tun2socks (PID=4242) did not exit within 5000 ms of SIGTERM, killed");
}

TEST_F(Commands, PatternEscapesExtendedRegexCharacters) {
  // Each ERE metacharacter gets a backslash, while hyphens and non-ASCII bytes stay unchanged. An
  // empty device leaves just "tun2socks.*".
  const std::pair<const char*, const char*> cases[] = {
      {"utun9", "tun2socks.*utun9"},
      {"", "tun2socks.*"},
      {"tun.0", "tun2socks.*tun\\.0"},
      {"a|b", "tun2socks.*a\\|b"},
      {"x[1](2){3}*+?^$\\", "tun2socks.*x\\[1\\]\\(2\\)\\{3\\}\\*\\+\\?\\^\\$\\\\"},
      {"utun-é", "tun2socks.*utun-é"},
  };
  for (const auto& [device, want] : cases) EXPECT_EQ(tun2socksPattern(device), want);
}

TEST_F(Commands, AddRoutesCountsSucceededHostRoutes) {
  runner.results["/sbin/route|add|-host|10.0.0.2|192.168.1.1"] = {"route: File exists",
                                                                  "exit status 1"};
  runner.results["/sbin/route|add|-net|10.0.0.0/24|192.168.1.1"] = {"", "exit status 1"};
  EXPECT_EQ(
      send(
          "ADD_ROUTES",
          R"({"ips":["10.0.0.1","10.0.0.2","192.168.7.1","10.0.0.1","2001:db8::1"],"gateway":"192.168.1.1"})"),
      R"({"id":"r1","success":true,"data":{"added":4}})");
  EXPECT_EQ(runner.journal, (Argv{"/sbin/route|add|-host|10.0.0.1|192.168.1.1",
                                  "/sbin/route|add|-net|10.0.0.0/24|192.168.1.1",
                                  "/sbin/route|add|-host|10.0.0.2|192.168.1.1",
                                  "/sbin/route|add|-host|192.168.7.1|192.168.1.1",
                                  "/sbin/route|add|-net|192.168.7.0/24|192.168.1.1",
                                  "/sbin/route|add|-host|10.0.0.1|192.168.1.1",
                                  "/sbin/route|add|-host|2001:db8::1|192.168.1.1"}));
  EXPECT_EQ(testing::takeLogLines(),
            (Argv{"ADD_ROUTES: added 10.0.0.1 -> 192.168.1.1",
                  "ADD_ROUTES: added subnet 10.0.0.0/24 -> 192.168.1.1",
                  "ADD_ROUTES: added 192.168.7.1 -> 192.168.1.1",
                  "ADD_ROUTES: added subnet 192.168.7.0/24 -> 192.168.1.1",
                  "ADD_ROUTES: added 10.0.0.1 -> 192.168.1.1",
                  "ADD_ROUTES: added 2001:db8::1 -> 192.168.1.1",
                  "ADD_ROUTES completed: 4/5 host routes added, 2 subnet routes"}));
}

TEST_F(Commands, OptionLikeTextsAreRefusedBeforeAnythingRuns) {
  // One value in each case starts with "-", whether in a scalar field or in an array.
  const std::pair<std::string, std::string> cases[] = {
      {"START_TUN",
       R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1,"tunDevice":"-x","tunIP":"i"})"},
      {"START_TUN",
       R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1,"tunDevice":"u","tunIP":"i","dnsServers":["1.1.1.1","-l"]})"},
      {"START_TUN",
       R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1,"tunDevice":"u","tunIP":"i","networkServiceName":"-listallnetworkservices"})"},
      {"STOP_TUN", R"({"originalGateway":"-ifscope"})"},
      {"STOP_TUN", R"({"directRouteIPs":["-n"]})"},
      {"ADD_ROUTES", R"({"ips":["10.0.0.1"],"gateway":"-interface"})"},
      {"ADD_ROUTES", R"({"ips":["-inet6"],"gateway":"g"})"},
  };
  // Every refusal has to name the command and the "-" rule, whatever field triggered it.
  for (const auto& [command, params] : cases) {
    std::string got = send(command, params);
    EXPECT_NE(got.find("\"error\":\"invalid " + command + " params: "), std::string::npos) << got;
    EXPECT_NE(got.find(R"(must not begin with \"-\")"), std::string::npos) << got;
  }
  // START_TUN reports missing required fields before the "-" check. The j delimiter is needed
  // because the text contains )". STOP_TUN has no required fields, so its "-" refusal shows.
  EXPECT_EQ(
      send("START_TUN", R"({"tunDevice":"-x"})"),
      R"j({"id":"r1","success":false,"error":"missing required params (tun2socksPath, socksPort, tunDevice, tunIP)"})j");
  EXPECT_EQ(
      send("STOP_TUN", R"({"tunDevice":"-x"})"),
      R"({"id":"r1","success":false,"error":"invalid STOP_TUN params: tunDevice must not begin with \"-\""})");
  // Neither refusal nor the missing-field check ran a tool or wrote a log line.
  EXPECT_TRUE(runner.journal.empty());
  EXPECT_TRUE(testing::takeLogLines().empty());
}

}  // namespace
}  // namespace tarnik
