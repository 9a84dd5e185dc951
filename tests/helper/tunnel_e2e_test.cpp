// START_TUN, STOP_TUN and ADD_ROUTES end to end: the production daemon in
// the sandbox, the macOS tools replaced by the simulator, tun2socks by the
// stand-in that creates a real TUN device in the sandbox's network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "client.hpp"
#include "json.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using sandbox::SandboxOptions;
using sandbox::SandboxProcess;
using Lines = std::vector<std::string>;

constexpr const char* kTun2socks = "/opt/tarnik/tun2socks";

// Each test gets its own sandboxed daemon, so the journal and event files under its state
// directory start empty for every test.
class Tunnel : public ::testing::Test {
 protected:
  // Skips the test when not root; start() builds a sandbox and waits until the daemon's socket
  // accepts connections.
  void SetUp() override {
    TARNIK_REQUIRE_ROOT_OR_SKIP();
    start();
  }

  // With a prefix, a shell runs it and then execs the helper, so the helper replaces the shell
  // after the prefix's commands have run (TunnelPattern uses this to launch a background decoy).
  // The macro is joined to " exec " by string-literal concatenation, so it must expand to a
  // literal.
  void start(const std::string& shellPrefix = "") {
    SandboxOptions o;
    if (shellPrefix.empty()) {
      o.command = {TARNIK_HELPER_BIN};
    } else {
      o.command = {"/bin/sh", "-c", shellPrefix + " exec " TARNIK_HELPER_BIN};
    }
    // All five system tools are replaced by one simulator binary, which records each run in
    // journal.jsonl in the state directory and keeps the simulated routes, services and interfaces
    // that dump() prints.
    for (const char* tool : {"/sbin/route", "/sbin/ifconfig", "/usr/sbin/networksetup",
                             "/usr/bin/xattr", "/usr/bin/pkill"}) {
      o.puts.emplace_back(tool, TARNIK_TOOL_SIM);
    }
    o.puts.emplace_back(kTun2socks, TARNIK_FAKE_TUN2SOCKS);
    // Only kTun2socks is listed after the comment line, which the RefusedPath test relies on.
    o.writes.emplace_back("/Library/PrivilegedHelperTools/com.korvath.vpn.helper.allowlist",
                          std::string("# test\n") + kTun2socks + "\n");
    o.withStateDir = true;
    p_ = std::make_unique<SandboxProcess>(std::move(o));
    std::string error;
    // A fatal failure here returns only from start(), but gtest then skips the test body; waiting
    // for the socket keeps the first send() from racing the daemon's startup.
    ASSERT_TRUE(p_->start(&error)) << error;
    ASSERT_TRUE(p_->waitForSocket(&error)) << error;
  }

  std::string state(const std::string& name) const { return p_->stateDir() + "/" + name; }

  // One request on a fresh connection; the response line without its LF.
  std::string send(const std::string& line) {
    std::string error;
    sandbox::UniqueFd fd(sandbox::connectAs(p_->socketPath(), 0, 0, &error));
    if (fd.get() < 0) return "connect failed: " + error;
    sandbox::writeLine(fd.get(), line);
    sandbox::LineReader reader(fd.get());
    return reader.readLine(60s).value_or("no response");
  }

  // Tool runs recorded by the simulator: the path, then "|"-joined arguments.
  Lines journal() const {
    Lines out;
    std::string text = sandbox::readFile(state("journal.jsonl")).value_or("");
    std::size_t pos = 0;
    for (std::size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
      auto v = json::parse(std::string_view(text).substr(pos, lf - pos));
      if (!v) continue;
      for (const auto& [key, value] : *v.value->object()) {
        if (key != "argv") continue;
        std::string joined;
        for (const auto& a : *value.array()) joined += (joined.empty() ? "" : "|") + *a.text();
        out.push_back(joined);
      }
    }
    return out;
  }

  // tun2socks stand-in events, e.g. "start 7", "signal 7 SIGTERM exit".
  Lines tun2socksEvents() const {
    Lines out;
    std::string text = sandbox::readFile(state("tun2socks.jsonl")).value_or("");
    std::size_t pos = 0;
    for (std::size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
      auto v = json::parse(std::string_view(text).substr(pos, lf - pos));
      if (!v) continue;
      std::string event, pid, sig, action;
      for (const auto& [key, value] : *v.value->object()) {
        if (key == "event") event = *value.text();
        if (key == "pid") pid = value.number()->literal;
        if (key == "signal") sig = *value.text();
        if (key == "action") action = *value.text();
      }
      if (event == "start" || event == "exit") out.push_back(event + " " + pid);
      if (event == "signal") out.push_back("signal " + pid + " " + sig + " " + action);
    }
    return out;
  }

  // Runs the simulator's --dump on this sandbox's state directory and captures its stdout; if
  // popen fails, the result is an empty string.
  std::string dump() const {
    std::string cmd = std::string(TARNIK_TOOL_SIM) + " --dump " + p_->stateDir();
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }

  std::unique_ptr<SandboxProcess> p_;
};

// The id is always "s", and params are pasted in unparsed, so each caller must pass a JSON object.
std::string startTun(const std::string& params) {
  return R"({"id":"s","command":"START_TUN","params":)" + params + "}";
}

// The two direct IPs share one /24, so the expected runs add that subnet route only once.
const std::string kParams =
    R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1080,"tunDevice":"utun9",)"
    R"("tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1",)"
    R"("directRouteIPs":["10.1.2.3","10.1.2.9"],"networkServiceName":"Wi-Fi",)"
    R"("dnsServers":["1.1.1.1","9.9.9.9","8.8.4.4"]})";

// Expected START_TUN order: the xattr call and the pkill of leftovers come before ifconfig; the
// proxy host route goes via the original gateway; each direct IP is followed by its /24 unless
// that /24 was already added; the two /1 halves through tunIP cover all IPv4; then IPv6 is turned
// off and DNS is set.
const Lines kStartRuns = {
    "/usr/bin/xattr|-cr|/opt/tarnik/tun2socks",
    "/usr/bin/pkill|-f|tun2socks.*utun9",
    "/sbin/ifconfig|utun9|10.255.0.2|10.255.0.2|up",
    "/sbin/route|add|-host|203.0.113.7|192.168.1.1",
    "/sbin/route|add|-host|10.1.2.3|192.168.1.1",
    "/sbin/route|add|-net|10.1.2.0/24|192.168.1.1",
    "/sbin/route|add|-host|10.1.2.9|192.168.1.1",
    "/sbin/route|add|-net|0.0.0.0/1|10.255.0.2",
    "/sbin/route|add|-net|128.0.0.0/1|10.255.0.2",
    "/usr/sbin/networksetup|-setv6off|Wi-Fi",
    "/usr/sbin/networksetup|-setdnsservers|Wi-Fi|1.1.1.1|9.9.9.9|8.8.4.4",
};

// Expected STOP_TUN order: the /1 routes go first, then the host and subnet routes, then the
// service settings are restored, and tun2socks is stopped last.
const Lines kStopRuns = {
    "/sbin/route|delete|-net|0.0.0.0/1|10.255.0.2",
    "/sbin/route|delete|-net|128.0.0.0/1|10.255.0.2",
    "/sbin/route|delete|-host|203.0.113.7|192.168.1.1",
    "/sbin/route|delete|-host|10.1.2.3|192.168.1.1",
    "/sbin/route|delete|-net|10.1.2.0/24|192.168.1.1",
    "/sbin/route|delete|-host|10.1.2.9|192.168.1.1",
    "/usr/sbin/networksetup|-setv6automatic|Wi-Fi",
    "/usr/sbin/networksetup|-setdnsservers|Wi-Fi|empty",
    "/usr/bin/pkill|-f|tun2socks.*utun9",
};

TEST_F(Tunnel, StartThenStopChangesAndRestoresTheSimulatedSystem) {
  std::string resp = send(startTun(kParams));
  Lines events = tun2socksEvents();
  ASSERT_FALSE(events.empty()) << p_->log();
  // The first event is "start <pid>"; dropping the six characters of "start " leaves the pid the
  // response must carry.
  std::string pid = events[0].substr(6);
  EXPECT_EQ(resp, R"({"id":"s","success":true,"data":{"tun2socksPid":)" + pid + "}}");
  EXPECT_EQ(journal(), kStartRuns);
  EXPECT_EQ(dump(),
            "routes:\n"
            "  host 10.1.2.3 gateway 192.168.1.1\n"
            "  host 10.1.2.9 gateway 192.168.1.1\n"
            "  host 203.0.113.7 gateway 192.168.1.1\n"
            "  net 0.0.0.0/1 gateway 10.255.0.2\n"
            "  net 10.1.2.0/24 gateway 192.168.1.1\n"
            "  net 128.0.0.0/1 gateway 10.255.0.2\n"
            "services:\n"
            "  \"Wi-Fi\" ipv6=off dns=[1.1.1.1 9.9.9.9 8.8.4.4]\n"
            "interfaces:\n"
            "  utun9 10.255.0.2 --> 10.255.0.2\n");

  EXPECT_EQ(send(R"({"id":"t","command":"STOP_TUN","params":)" + kParams + "}"),
            R"({"id":"t","success":true})");
  Lines runs = journal();
  // The stop runs must appear right after the start runs, with nothing else in between.
  EXPECT_EQ(Lines(runs.begin() + static_cast<long>(kStartRuns.size()), runs.end()), kStopRuns);
  EXPECT_EQ(tun2socksEvents(),
            (Lines{"start " + pid, "signal " + pid + " SIGTERM exit", "exit " + pid}));
  std::string after = dump();
  EXPECT_NE(after.find("routes:\n  (none)\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\"Wi-Fi\" ipv6=automatic dns=empty"), std::string::npos) << after;
}

// The second START_TUN names a path not on the allowlist. The journal length and the single
// "start" event show it was refused before any tool ran and without touching the running child.
TEST_F(Tunnel, RefusedPathLeavesTheRunningChildAlone) {
  ASSERT_NE(send(startTun(kParams)).find("\"success\":true"), std::string::npos) << p_->log();
  std::size_t runs = journal().size();
  EXPECT_EQ(
      send(startTun(
          R"({"tun2socksPath":"/usr/bin/tun2socks","socksPort":1080,"tunDevice":"utun9","tunIP":"10.255.0.2"})")),
      R"({"id":"s","success":false,"error":"failed to start tun2socks: binary not in whitelist: /usr/bin/tun2socks"})");
  EXPECT_EQ(journal().size(), runs);
  EXPECT_EQ(tun2socksEvents().size(), 1u);  // started, never signalled
}

TEST_F(Tunnel, ChildThatExitsAtOnce) {
  ASSERT_TRUE(sandbox::writeFile(state("tun2socks.mode"), "exit"));
  EXPECT_EQ(send(startTun(kParams)),
            R"({"id":"s","success":false,"error":"tun2socks exited immediately"})");
  EXPECT_EQ(journal(), (Lines{"/usr/bin/xattr|-cr|/opt/tarnik/tun2socks",
                              "/usr/bin/pkill|-f|tun2socks.*utun9"}));
}

TEST_F(Tunnel, IfconfigFailureStopsTheChildAndAddsNoRoute) {
  // The child runs but creates no device, so ifconfig finds none.
  ASSERT_TRUE(sandbox::writeFile(state("tun2socks.mode"), "no-device"));
  EXPECT_EQ(
      send(startTun(kParams)),
      R"({"id":"s","success":false,"error":"ifconfig failed: exit status 1 - ifconfig: interface utun9 does not exist"})");
  EXPECT_EQ(journal(),
            (Lines{"/usr/bin/xattr|-cr|/opt/tarnik/tun2socks", "/usr/bin/pkill|-f|tun2socks.*utun9",
                   "/sbin/ifconfig|utun9|10.255.0.2|10.255.0.2|up",
                   "/usr/bin/pkill|-f|tun2socks.*utun9"}));
  Lines events = tun2socksEvents();
  ASSERT_EQ(events.size(), 3u);
  // The last 12 characters of "signal <pid> SIGTERM exit" are "SIGTERM exit", whatever the pid's
  // length.
  EXPECT_EQ(events[1].substr(events[1].size() - 12), "SIGTERM exit");
  EXPECT_NE(p_->log().find(
                "ifconfig output: ifconfig: interface utun9 does not exist, error: exit status 1"),
            std::string::npos);
}

// With empty params the gateway and device are empty strings, so the deletes end in "|" and the
// pkill pattern is "tun2socks.*"; with no service, networksetup is not run.
TEST_F(Tunnel, StopWithEmptyParamsAndDefaultsWithoutService) {
  EXPECT_EQ(send(R"({"id":"e","command":"STOP_TUN","params":{}})"), R"({"id":"e","success":true})");
  EXPECT_EQ(journal(),
            (Lines{"/sbin/route|delete|-net|0.0.0.0/1|", "/sbin/route|delete|-net|128.0.0.0/1|",
                   "/usr/bin/pkill|-f|tun2socks.*"}));
  // No service: no networksetup, whatever dnsServers holds; proxy without a
  // gateway: no proxy route, direct routes with an empty gateway argument.
  std::string resp = send(startTun(
      R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1080,"tunDevice":"utun7",)"
      R"("tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","directRouteIPs":["10.9.9.9"],)"
      R"("dnsServers":["9.9.9.9"]})"));
  ASSERT_NE(resp.find("\"success\":true"), std::string::npos) << resp << p_->log();
  Lines runs = journal();
  // Only the last four runs are checked, because the earlier ones include the stop runs and the
  // start's setup runs.
  Lines tail(runs.end() - 4, runs.end());
  EXPECT_EQ(tail, (Lines{"/sbin/route|add|-host|10.9.9.9|", "/sbin/route|add|-net|10.9.9.0/24|",
                         "/sbin/route|add|-net|0.0.0.0/1|10.255.0.2",
                         "/sbin/route|add|-net|128.0.0.0/1|10.255.0.2"}));
}

TEST_F(Tunnel, AddRoutesCountsOnlyHostRoutesThatWereAdded) {
  ASSERT_TRUE(sandbox::writeFile(state("rules.txt"),
                                 "route add -host 10.0.0.2 => stderr \"route: writing to routing "
                                 "socket: Network is unreachable\" exit 1\n"));
  EXPECT_EQ(
      send(
          R"({"id":"a","command":"ADD_ROUTES","params":{"ips":["10.0.0.1","10.0.0.2","10.0.0.1","192.0.2.9"],"gateway":"192.168.1.1"}})"),
      R"({"id":"a","success":true,"data":{"added":2}})");
  EXPECT_NE(p_->log().find("ADD_ROUTES completed: 2/4 host routes added, 2 subnet routes"),
            std::string::npos)
      << p_->log();
}

// Values starting with "-" would be read as tool options. Both requests must be refused before any
// tool or tun2socks runs.
TEST_F(Tunnel, OptionLikeTextIsRefusedWithNothingRun) {
  EXPECT_EQ(
      send(
          R"({"id":"d","command":"ADD_ROUTES","params":{"ips":["10.0.0.1"],"gateway":"-interface"}})"),
      R"({"id":"d","success":false,"error":"invalid ADD_ROUTES params: gateway must not begin with \"-\""})");
  EXPECT_EQ(
      send(startTun(
          R"({"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1080,"tunDevice":"utun9","tunIP":"10.255.0.2","networkServiceName":"-listallnetworkservices"})")),
      R"({"id":"s","success":false,"error":"invalid START_TUN params: networkServiceName must not begin with \"-\""})");
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(tun2socksEvents().empty());
}

TEST_F(Tunnel, StopDuringTheStartWaitIsAnsweredAfterIt) {
  std::string startResp;
  // startResp is captured by reference and is read only after join().
  std::thread starter([&] { startResp = send(startTun(kParams)); });
  // Once the child has started, START_TUN is in its two-second wait.
  for (int i = 0; i < 400 && tun2socksEvents().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::string stopResp = send(R"({"id":"t","command":"STOP_TUN","params":)" + kParams + "}");
  starter.join();
  EXPECT_NE(startResp.find("\"success\":true"), std::string::npos) << startResp;
  EXPECT_EQ(stopResp, R"({"id":"t","success":true})");
  Lines runs = journal();
  Lines want = kStartRuns;
  want.insert(want.end(), kStopRuns.begin(), kStopRuns.end());
  // All start runs come before any stop run, so STOP_TUN was served only after START_TUN finished.
  EXPECT_EQ(runs, want);
}

// In "ignore-term" mode the child ignores SIGTERM. The log must show the 5000 ms wait ending in a
// kill; STOP_TUN still reports success.
TEST_F(Tunnel, ChildThatIgnoresSigtermIsKilled) {
  ASSERT_TRUE(sandbox::writeFile(state("tun2socks.mode"), "ignore-term"));
  ASSERT_NE(send(startTun(kParams)).find("\"success\":true"), std::string::npos) << p_->log();
  EXPECT_EQ(send(R"({"id":"t","command":"STOP_TUN","params":{"tunDevice":"utun9"}})"),
            R"({"id":"t","success":true})");
  std::string pid = tun2socksEvents()[0].substr(6);
  EXPECT_NE(
      p_->log().find("tun2socks (PID=" + pid + ") did not exit within 5000 ms of SIGTERM, killed"),
      std::string::npos)
      << p_->log();
}

// The decoy runs in the background ("&") with device uxn9 and no TUN device, and it is started
// before the helper execs.
class TunnelPattern : public Tunnel {
 protected:
  // A tun2socks that the helper did not start, for a device whose name the
  // unescaped pattern "u.n9" would also match.
  void SetUp() override {
    TARNIK_REQUIRE_ROOT_OR_SKIP();
    start(std::string("TARNIK_FAKE_TUN2SOCKS_MODE=no-device ") + kTun2socks +
          " -device tun://uxn9 -proxy socks5://127.0.0.1:1080 & ");
  }
};

// STOP for "u.n9" must escape the dot (the journal holds a single backslash), so the decoy's
// "uxn9" is left alone. STOP for "xn9" does match the decoy's command line, so it then gets
// SIGTERM and exits; the final loop waits for that.
TEST_F(TunnelPattern, DeviceNameWithRegexCharactersMatchesOnlyItself) {
  for (int i = 0; i < 400 && tun2socksEvents().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tun2socksEvents().size(), 1u);
  std::string decoy = tun2socksEvents()[0].substr(6);
  EXPECT_EQ(send(R"({"id":"t","command":"STOP_TUN","params":{"tunDevice":"u.n9"}})"),
            R"({"id":"t","success":true})");
  EXPECT_EQ(journal().back(), "/usr/bin/pkill|-f|tun2socks.*u\\.n9");
  EXPECT_EQ(tun2socksEvents().size(), 1u) << "the decoy was signalled";
  EXPECT_EQ(send(R"({"id":"t","command":"STOP_TUN","params":{"tunDevice":"xn9"}})"),
            R"({"id":"t","success":true})");
  for (int i = 0; i < 400 && tun2socksEvents().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tun2socksEvents(),
            (Lines{"start " + decoy, "signal " + decoy + " SIGTERM exit", "exit " + decoy}));
}

}  // namespace
}  // namespace tarnik
