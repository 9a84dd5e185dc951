// The tunnel handlers with the real runner under wine: the system tools and
// tun2socks are the tunnel simulator (standins/tunnel_sim.cpp), first on
// PATH and preferred to wine's own tools, keeping a routing table in a
// scratch state directory of each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "dispatch.hpp"
#include "process.hpp"
#include "tunnel.hpp"
#include "watchdog_win.hpp"
#include "win32.hpp"
#include "win_test_support.hpp"

namespace {

using Lines = std::vector<std::string>;
using tarnik::test::ScopedEnv;
using tarnik::test::ScratchDir;
using tarnik::test::StderrCapture;
namespace fs = std::filesystem;
namespace win = tarnik::win;

// The tool executables live in a "tunnel-sim" directory beside the test program; tun2socksPath and
// startSim both resolve against it.
fs::path simDir() {
  return tarnik::test::programDir() / "tunnel-sim";
}

// The UTF-8 path of the tun2socks executable there. SetUp puts only this path on the allow list,
// and startParams uses it when no other path is passed.
std::string tun2socksPath() {
  return tarnik::test::utf8((simDir() / "tun2socks.exe").wstring());
}

// Puts a backslash before each backslash and each double quote, so a Windows path can sit inside a
// JSON string; C:\a becomes C:\\a. Other characters, control characters included, pass unchanged.
std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A missing file gives an empty vector, since the stream simply fails. A trailing CR is dropped
// from each line and empty lines are skipped, so tool output written with CRLF compares equal to
// plain strings.
Lines readLines(const fs::path& file) {
  Lines out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Binary mode keeps CRLF translation out. The temporary stream is flushed and closed at the end of
// the statement, so the tools see the full text right away.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Flattens the parts in order, so an expected journal can be written as a literal list followed by
// kReset.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Polls every 50 ms, so seconds * 20 polls span the given time: 1200 polls for the default 60 s.
// The extra check after the loop catches a condition that became true during the last sleep.
bool waitUntil(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The four lines every teardown ends with, in journal order; in these lines the space in the
// registry key is written as %20. The taskkill is the last of them.
const Lines kReset = {
    "netsh winhttp reset proxy",
    "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet%20Settings /v "
    "ProxyEnable /t REG_DWORD /d 0 /f",
    "ipconfig /flushdns",
    "taskkill /F /IM tun2socks.exe",
};
// The journal line of the child start, built from the tunDevice and socksPort members that
// startParams always sends.
const std::string kTun2socksLine = "tun2socks -device tun://tarnik0 -proxy socks5://127.0.0.1:1080";
// The first tool START_TUN runs once the child is up; several tests use it to tell where the
// start's tool sequence begins.
const std::string kSetAddress =
    "netsh interface ip set address name=tarnik0 source=static addr=10.255.0.2 "
    "mask=255.254.0.0 gateway=10.255.0.2";

// Each test gets a fresh scratch directory. Its path reaches every spawned tool through
// TARNIK_SIM_DIR, so the journal, state, rules, mode and start files never leak between tests.
class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be set before any handler spawns a tool, because the tools find their state
    // directory through it. The optional lets it be emplaced here, after state_ already exists.
    simEnv_.emplace(L"TARNIK_SIM_DIR", state_.path().wstring());
    // Only the executable under simDir is allowed, so a start with any other path is refused.
    win::setTun2socksAllowList({tun2socksPath()});
    writeText(state_.path() / "state.txt",
              "route 0.0.0.0 0.0.0.0 192.168.1.1\n"
              "winhttp proxy=10.0.0.5:3128\n"
              "reg HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet%20Settings "
              "ProxyEnable REG_DWORD 1\n");
  }
  void TearDown() override {
    // No child, record or armed watchdog for the next test.
    win::handleStopTun(request("STOP_TUN", "{}"));
  }

  // A request that fails to decode is reported as a test failure and yields a default Request, so
  // the test goes on without dereferencing an empty result.
  static tarnik::Request request(const std::string& command, const std::string& params) {
    auto r = tarnik::decodeRequest(R"({"id":"w1","command":")" + command + R"(","params":)" +
                                   params + "}");
    EXPECT_TRUE(r) << r.error;
    return r ? *r.value : tarnik::Request{};
  }
  // Runs the request through the same dispatcher and Windows handler table the service uses, and
  // returns the encoded JSON text, so tests can compare exact answers.
  static std::string send(const std::string& command, const std::string& params) {
    tarnik::Response resp = tarnik::handleCommand(request(command, params),
                                                  tarnik::Platform::Windows, win::tunnelHandlers());
    return tarnik::encodeResponse(resp, tarnik::Platform::Windows);
  }
  // Sends the four required members. A non-empty `members` is spliced in before the closing brace
  // and must begin with a comma. An empty `path` selects the allowed executable, and the path is
  // JSON-escaped.
  static std::string startParams(const std::string& members, const std::string& path = "") {
    return R"({"tun2socksPath":")" + jsonText(path.empty() ? tun2socksPath() : path) +
           R"(","socksPort":1080,"tunDevice":"tarnik0","tunIP":"10.255.0.2")" + members + "}";
  }
  // The process id in a successful START_TUN answer, else 0.
  static int64_t pidOf(const std::string& answer) {
    const std::string head = R"({"id":"w1","success":true,"data":{"tun2socksPid":)";
    // Only an answer that begins with exactly this prefix counts; stoll reads the digits that
    // follow and stops at the closing brace.
    if (answer.rfind(head, 0) != 0) return 0;
    return std::stoll(answer.substr(head.size()));
  }

  // The whole journal; newJournal slices it by what earlier calls already returned.
  Lines journal() const { return readLines(state_.path() / "journal.txt"); }
  // The journal lines added since the last call.
  Lines newJournal() {
    Lines all = journal();
    // min keeps the start iterator in range if the journal has fewer lines than were seen, and
    // gives an empty result instead.
    Lines fresh(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return fresh;
  }
  Lines state() const { return readLines(state_.path() / "state.txt"); }
  // Only the route records of the state file, kept in file order, so route comparisons ignore the
  // winhttp, reg, iface and dns records.
  Lines routes() const {
    Lines out;
    for (const auto& l : state()) {
      if (l.rfind("route ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // One line per start, written by the tun2socks executable itself; this shows the id and stream
  // setup it saw.
  Lines tun2socksStarts() const { return readLines(state_.path() / "tun2socks.txt"); }
  // Replaces the rules file that the tools read from the state directory;
  // FailingToolsAreLoggedAndTheStartSucceeds uses it to make one command fail.
  void rules(const std::string& text) { writeText(state_.path() / "rules.txt", text); }

  // A simulator process started by the test itself.
  win::Child startSim(const std::string& role, const std::wstring& args) {
    win::SpawnRequest request;
    // argv[0] is the bare role name, not the path; the executable is chosen through `application`.
    request.application = (simDir() / (role + ".exe")).wstring();
    request.commandLine = tarnik::test::wide(role) + L" " + args;
    std::string error;
    // A failed spawn fails the test and returns an empty Child, so the caller's later waits fail
    // instead of crashing.
    auto child = win::spawnProcess(request, error);
    EXPECT_TRUE(child) << error;
    return child ? std::move(*child) : win::Child{};
  }

  // Declared before simEnv_, so its path exists when SetUp reads it, and it outlives the
  // environment variable at destruction.
  ScratchDir state_;
  std::optional<ScopedEnv> simEnv_;
  // The number of journal lines newJournal has already returned; each test starts at 0 with a
  // fresh fixture.
  std::size_t seen_ = 0;
};

// A proxy host route, two direct addresses in the same /24, and three DNS servers.
const std::string kFull =
    R"(,"proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1",)"
    R"("directRouteIPs":["10.1.2.3","10.1.2.9"],"dnsServers":["1.1.1.1","9.9.9.9","8.8.4.4"])";

TEST_F(TunnelE2E, StartTunAndStopTun) {
  StderrCapture log;
  // Stderr is captured before the send, so every log line of the start is seen.
  std::string answer = send("START_TUN", startParams(kFull));
  int64_t pid = pidOf(answer);
  ASSERT_NE(pid, 0) << answer;
  EXPECT_EQ(newJournal(), (Lines{"taskkill /F /IM tun2socks.exe", kTun2socksLine, kSetAddress,
                                 "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1",
                                 "route add 10.1.2.3 mask 255.255.255.255 192.168.1.1",
                                 "route add 10.1.2.0 mask 255.255.255.0 192.168.1.1",
                                 "route add 10.1.2.9 mask 255.255.255.255 192.168.1.1",
                                 "route add 0.0.0.0 mask 128.0.0.0 10.255.0.2",
                                 "route add 128.0.0.0 mask 128.0.0.0 10.255.0.2",
                                 "netsh interface ip set dns tarnik0 static 1.1.1.1",
                                 "netsh interface ip add dns tarnik0 9.9.9.9 index=2",
                                 "netsh interface ip add dns tarnik0 8.8.4.4 index=3"}));
  // The reported id is the child's own; it runs hidden, with every standard
  // stream on the null device.
  EXPECT_EQ(tun2socksStarts(), (Lines{"start " + std::to_string(pid) +
                                      " tarnik0 show=hidden stdin=null stdout=null stderr=null"}));
  // The reported id names a live process, which ties the answer to the start record above.
  EXPECT_TRUE(tarnik::isProcessAlive(pid));
  // The seeded default route stays, and the tunnel routes follow in the order they were added.
  EXPECT_EQ(
      routes(),
      (Lines{"route 0.0.0.0 0.0.0.0 192.168.1.1", "route 203.0.113.7 255.255.255.255 192.168.1.1",
             "route 10.1.2.3 255.255.255.255 192.168.1.1",
             "route 10.1.2.0 255.255.255.0 192.168.1.1",
             "route 10.1.2.9 255.255.255.255 192.168.1.1", "route 0.0.0.0 128.0.0.0 10.255.0.2",
             "route 128.0.0.0 128.0.0.0 10.255.0.2"}));
  Lines s = state();
  EXPECT_NE(std::find(s.begin(), s.end(), "iface tarnik0 10.255.0.2 255.254.0.0 10.255.0.2"),
            s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "dns tarnik0 1.1.1.1 9.9.9.9 8.8.4.4"), s.end());
  // Exactly three lines: successful tool runs log nothing.
  EXPECT_EQ(log.messages(),
            (Lines{"START_TUN: 设备=tarnik0 socks端口=1080",
                   "tun2socks 已启动 PID=" + std::to_string(pid), "START_TUN 完成"}));

  // STOP_TUN takes its addresses from its own parameters; this one repeats the start's.
  EXPECT_EQ(send("STOP_TUN", R"({"tunDevice":"tarnik0","tunIP":"10.255.0.2",)"
                             R"("proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1",)"
                             R"("directRouteIPs":["10.1.2.3","10.1.2.9"]})"),
            R"({"id":"w1","success":true})");
  // Half-defaults are deleted first, then the proxy and direct routes in start order, with no
  // gateway, then the reset tools.
  EXPECT_EQ(newJournal(),
            concat({{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0",
                     "route delete 203.0.113.7 mask 255.255.255.255",
                     "route delete 10.1.2.3 mask 255.255.255.255",
                     "route delete 10.1.2.0 mask 255.255.255.0",
                     "route delete 10.1.2.9 mask 255.255.255.255"},
                    kReset}));
  // Only the seeded route is left, so every route the start added was deleted.
  EXPECT_EQ(routes(), (Lines{"route 0.0.0.0 0.0.0.0 192.168.1.1"}));
  s = state();
  // The records the reset tools leave behind: WinHTTP direct, ProxyEnable 0, and one DNS flush.
  for (const char* record :
       {"winhttp direct",
        "reg HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet%20Settings ProxyEnable "
        "REG_DWORD 0",
        "flushdns 1"}) {
    EXPECT_NE(std::find(s.begin(), s.end(), record), s.end()) << record;
  }
  EXPECT_FALSE(tarnik::isProcessAlive(pid));
  Lines messages = log.messages();
  // The first three messages belong to the START_TUN above.
  EXPECT_EQ(Lines(messages.begin() + 3, messages.end()),
            (Lines{"STOP_TUN: 设备=tarnik0", "STOP_TUN 完成"}))
      << "the taskkill that found nothing is not logged";
}

TEST_F(TunnelE2E, FailingToolsAreLoggedAndTheStartSucceeds) {
  // Replaces the seed with a route the start will add again, so that route add fails with "already
  // exists".
  writeText(state_.path() / "state.txt", "route 10.1.2.3 255.255.255.255 192.168.1.1\n");
  // Makes the address command fail with exit status 1 and a message.
  rules("netsh interface ip set address => say simulated%20failure exit 1\n");
  StderrCapture log;
  std::string answer = send("START_TUN", startParams(kFull));
  int64_t pid = pidOf(answer);
  ASSERT_NE(pid, 0) << answer;
  // Twelve lines: taskkill, start, address, the proxy route, three direct routes (two hosts and
  // one /24), two half-defaults and three DNS commands. Neither failure cuts the sequence short.
  EXPECT_EQ(newJournal().size(), 12u);
  // Each failure line holds the command as run, the exit status, and the tool's own message in
  // parentheses.
  EXPECT_EQ(log.messages(),
            (Lines{"START_TUN: 设备=tarnik0 socks端口=1080",
                   "tun2socks 已启动 PID=" + std::to_string(pid),
                   "命令执行失败 [" + kSetAddress + "]: exit status 1 (simulated failure)",
                   "命令执行失败 [route add 10.1.2.3 mask 255.255.255.255 192.168.1.1]: exit "
                   "status 1 (The route addition failed: The object already exists.)",
                   "START_TUN 完成"}));
}

TEST_F(TunnelE2E, RefusedPathExitAtOnceAndReplacement) {
  // A tun2socks.exe the helper did not start is ended by the taskkill run.
  win::Child stray = startSim("tun2socks", L"-device tun://stray -proxy socks5://127.0.0.1:9");
  // Waits until the stray has recorded its own start, so the taskkill of the next START_TUN is
  // sure to find it.
  ASSERT_TRUE(waitUntil([&] { return tun2socksStarts().size() == 1; }));
  StderrCapture log;
  // Letter case does not matter in the allow-list comparison.
  std::string upper = tun2socksPath();
  // ASCII-only upper-casing; bytes outside a to z are left as they are.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  int64_t first = pidOf(send("START_TUN", startParams("", upper)));
  ASSERT_NE(first, 0);
  // A zero-timeout wait that returns signalled proves the stray had ended by the time the first
  // start answered.
  EXPECT_EQ(::WaitForSingleObject(stray.process.get(), 0), WAIT_OBJECT_0);
  // Drops the first start's lines, so the refusal's journal is checked on its own.
  newJournal();
  Lines before = log.messages();

  // Not on the allow list: refused, nothing runs, the tunnel stays.
  std::string elsewhere = tarnik::test::utf8((state_.path() / "tun2socks.exe").wstring());
  // A byte-identical copy at another path: the allow list compares paths, not file contents.
  fs::copy_file(simDir() / "tun2socks.exe", state_.path() / "tun2socks.exe");
  // The refused path shows up JSON-escaped in the error text.
  EXPECT_EQ(
      send("START_TUN", startParams("", elsewhere)),
      R"({"id":"w1","success":false,"error":"tun2socks 启动失败: 路径不在 tun2socks 白名单中: )" +
          jsonText(elsewhere) + R"("})");
  // A refused path runs nothing, not even the taskkill, and logs nothing.
  EXPECT_EQ(newJournal(), Lines{});
  EXPECT_EQ(log.messages(), before);
  EXPECT_TRUE(tarnik::isProcessAlive(first));

  // A second start ends the first child and runs the new one.
  int64_t second = pidOf(send("START_TUN", startParams("")));
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(tarnik::isProcessAlive(first));
  EXPECT_TRUE(tarnik::isProcessAlive(second));
  Lines j = newJournal();
  // Only the first three lines are compared: the rest depend on the empty members and are checked
  // elsewhere.
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(Lines(j.begin(), j.begin() + 3),
            (Lines{"taskkill /F /IM tun2socks.exe", kTun2socksLine, kSetAddress}));

  // A child that exits at once: the answer says so and no tool runs.
  writeText(state_.path() / "tun2socks.mode", "exit");
  std::size_t lines = log.messages().size();
  EXPECT_EQ(send("START_TUN", startParams(kFull)),
            R"({"id":"w1","success":false,"error":"tun2socks 启动后立即退出"})");
  // After the start only the first two steps appear: no address, route or DNS tool runs once the
  // child is gone.
  EXPECT_EQ(newJournal(), (Lines{"taskkill /F /IM tun2socks.exe", kTun2socksLine}));
  // The second child was ended by that start's taskkill, even though the start failed.
  EXPECT_FALSE(tarnik::isProcessAlive(second));
  Lines messages = log.messages();
  ASSERT_EQ(messages.size(), lines + 2);
  EXPECT_EQ(messages[lines], "START_TUN: 设备=tarnik0 socks端口=1080");
  // The new id is not known here, so only the prefix is compared.
  EXPECT_EQ(messages[lines + 1].rfind("tun2socks 已启动 PID=", 0), 0u);
  // The failed start kept the earlier record: the teardown at stop removes
  // the second tunnel's routes.
  ASSERT_TRUE(win::lastStartParamsCopy());
  // An empty list shows the record is the second start's: the failed start with kFull did not
  // replace it.
  EXPECT_EQ(win::lastStartParamsCopy()->DirectRouteIPs, Lines{});
}

TEST_F(TunnelE2E, StopTunWithoutParametersAndWithoutATunnel) {
  StderrCapture log;
  // A stop with no parameters and no tunnel still answers success.
  EXPECT_EQ(send("STOP_TUN", "{}"), R"({"id":"w1","success":true})");
  EXPECT_EQ(
      newJournal(),
      concat({{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0"},
              kReset}));
  // The route tool fails to delete routes that are not in the table; each failure is logged, and
  // the device is empty in the first line.
  EXPECT_EQ(log.messages(),
            (Lines{"STOP_TUN: 设备=",
                   "命令执行失败 [route delete 0.0.0.0 mask 128.0.0.0]: exit status 1 (The route "
                   "deletion failed: Element not found.)",
                   "命令执行失败 [route delete 128.0.0.0 mask 128.0.0.0]: exit status 1 (The "
                   "route deletion failed: Element not found.)",
                   "STOP_TUN 完成"}));
  EXPECT_EQ(routes(), (Lines{"route 0.0.0.0 0.0.0.0 192.168.1.1"}));
}

TEST_F(TunnelE2E, WatchdogTearsDownOnceWhenTheClientEnds) {
  win::Child client = startSim("simctl", L"client c1");
  fs::path pidFile = state_.path() / "c1.pid";
  // A non-zero size is required so a pid file that was created but not yet written is not read.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  int64_t clientPid = std::stoll(readLines(pidFile).at(0));
  // The pid the client wrote is its own, so the watchdog watches the spawned process.
  ASSERT_EQ(clientPid, static_cast<int64_t>(client.pid));

  StderrCapture log;
  // An electronPID member makes START_TUN arm the watchdog for that process; the record has a
  // direct route but no proxy.
  std::string answer = send(
      "START_TUN", startParams(R"(,"directRouteIPs":["10.1.2.3"],"originalGateway":"192.168.1.1",)"
                               R"("electronPID":)" +
                               std::to_string(clientPid)));
  int64_t pid = pidOf(answer);
  ASSERT_NE(pid, 0) << answer;
  EXPECT_EQ(tarnik::globalWatchdog().electronPID(), clientPid);
  newJournal();

  // The release file lets the client exit, as the wait that follows shows.
  writeText(state_.path() / "c1.release", "");
  ASSERT_EQ(::WaitForSingleObject(client.process.get(), 60000), WAIT_OBJECT_0);
  const std::string fired =
      "Watchdog: Electron 进程 " + std::to_string(clientPid) + " 已退出，触发清理";
  // One period is 5 s; a minute is the generous cap.
  ASSERT_TRUE(waitUntil([&] {
    Lines j = journal();
    // Two taskkills mean the watchdog's teardown ran to its end: the first was START_TUN's.
    return std::count(j.begin(), j.end(), "taskkill /F /IM tun2socks.exe") >= 2;
  }));
  EXPECT_EQ(newJournal(),
            concat({{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0",
                     "route delete 10.1.2.3 mask 255.255.255.255",
                     "route delete 10.1.2.0 mask 255.255.255.0"},
                    kReset}));
  EXPECT_FALSE(tarnik::isProcessAlive(pid));
  // After firing, the watchdog is no longer running.
  EXPECT_FALSE(tarnik::globalWatchdog().running());
  EXPECT_EQ(routes(), (Lines{"route 0.0.0.0 0.0.0.0 192.168.1.1"}));
  Lines messages = log.messages();
  // Five lines: three from START_TUN and two from the watchdog.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(Lines(messages.begin() + 3, messages.end()),
            (Lines{fired, "Watchdog 触发：Electron 进程已退出，开始清理 TUN"}));

  // The record stays, so the teardown at service stop runs it again.
  win::cleanupAllTun();
  EXPECT_EQ(newJournal(),
            concat({{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0",
                     "route delete 10.1.2.3 mask 255.255.255.255",
                     "route delete 10.1.2.0 mask 255.255.255.0"},
                    kReset}));

  // After a STOP_TUN a late run of the same teardown finds no record and
  // only logs.
  send("STOP_TUN", "{}");
  // Discards STOP_TUN's own lines before the late teardown is run.
  newJournal();
  std::size_t before = log.messages().size();
  // Calling the watchdog's teardown directly acts as a late firing after STOP_TUN cleared the
  // record.
  win::watchdogTeardown();
  EXPECT_EQ(newJournal(), Lines{});
  messages = log.messages();
  EXPECT_EQ(Lines(messages.begin() + before, messages.end()),
            (Lines{"Watchdog 触发：Electron 进程已退出，开始清理 TUN"}));
  // Still exactly one firing, long after the client ended.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), fired), 1);
}

TEST_F(TunnelE2E, CleanupAllTunWithAndWithoutARecord) {
  // The full start leaves a record and a live child.
  int64_t pid = pidOf(send("START_TUN", startParams(kFull)));
  ASSERT_NE(pid, 0);
  newJournal();
  // With a record, cleanupAllTun deletes the record's routes, resets the settings and ends the
  // child.
  win::cleanupAllTun();
  EXPECT_EQ(newJournal(),
            concat({{"route delete 0.0.0.0 mask 128.0.0.0", "route delete 128.0.0.0 mask 128.0.0.0",
                     "route delete 203.0.113.7 mask 255.255.255.255",
                     "route delete 10.1.2.3 mask 255.255.255.255",
                     "route delete 10.1.2.0 mask 255.255.255.0",
                     "route delete 10.1.2.9 mask 255.255.255.255"},
                    kReset}));
  EXPECT_FALSE(tarnik::isProcessAlive(pid));
  EXPECT_EQ(routes(), (Lines{"route 0.0.0.0 0.0.0.0 192.168.1.1"}));

  // STOP_TUN clears the record, so the next cleanup has only the reset steps to run.
  send("STOP_TUN", "{}");
  newJournal();
  win::cleanupAllTun();
  // Without a record only the four reset lines appear, the taskkill among them.
  EXPECT_EQ(newJournal(), kReset);
}

TEST_F(TunnelE2E, AddRoutesCountsHostRoutesThatWereAdded) {
  StderrCapture log;
  EXPECT_EQ(send("ADD_ROUTES", R"({"ips":["192.0.2.10","192.0.2.10","2001:db8::1","192.0.2.20"],)"
                               R"("gateway":"192.168.1.1"})"),
            R"({"id":"w1","success":true,"data":{"added":2}})");
  EXPECT_EQ(newJournal(), (Lines{"route add 192.0.2.10 mask 255.255.255.255 192.168.1.1",
                                 "route add 192.0.2.0 mask 255.255.255.0 192.168.1.1",
                                 "route add 192.0.2.10 mask 255.255.255.255 192.168.1.1",
                                 "route add 2001:db8::1 mask 255.255.255.255 192.168.1.1",
                                 "route add 192.0.2.20 mask 255.255.255.255 192.168.1.1"}));
  EXPECT_EQ(log.messages(),
            (Lines{"命令执行失败 [route add 192.0.2.10 mask 255.255.255.255 192.168.1.1]: exit "
                   "status 1 (The route addition failed: The object already exists.)",
                   "命令执行失败 [route add 2001:db8::1 mask 255.255.255.255 192.168.1.1]: exit "
                   "status 1 (The route addition failed: bad destination address 2001:db8::1)"}));
  // The subnet is routed again by a later call; its failure does not count.
  EXPECT_EQ(send("ADD_ROUTES", R"({"ips":["192.0.2.30"],"gateway":"192.168.1.1"})"),
            R"({"id":"w1","success":true,"data":{"added":1}})");
  EXPECT_EQ(newJournal(), (Lines{"route add 192.0.2.30 mask 255.255.255.255 192.168.1.1",
                                 "route add 192.0.2.0 mask 255.255.255.0 192.168.1.1"}));
}

TEST_F(TunnelE2E, AllowListFromTheRegistry) {
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\TarnikHelper\\Parameters";
  auto setValue = [&](DWORD type, const std::wstring& data) {
    // The size is in bytes, two per wchar_t, and includes any embedded terminators in `data`.
    return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"Tun2socksAllowList", type, data.data(),
                             static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  };
  // An optional value to store (absent means deleted), the exact log lines, and the paths that
  // must be allowed or refused.
  struct Case {
    std::optional<std::pair<DWORD, std::wstring>> value;
    Lines messages;
    Lines allowed;
    Lines refused;
  };
  // 58 characters: three entries of 23, 13 and 18 characters, each with its terminator, plus the
  // final empty entry. The length is given explicitly because the literal holds NULs.
  const std::wstring list(L"C:\\Tarnik\\tun2socks.exe\0tun2socks.exe\0D:\\Ä\\tun2socks.exe\0\0",
                          58);
  // Without a value nothing loads. A REG_MULTI_SZ keeps the two absolute paths, logs the relative
  // one, and matches letter case (Ä included) without normalising "." or changing Ä to A. A REG_SZ
  // value is not read; the failure is logged and the list is empty.
  const Case cases[] = {
      {std::nullopt, {"tun2socks 白名单: 已加载 0 个路径"}, {}, {"C:\\Tarnik\\tun2socks.exe"}},
      {std::make_pair(DWORD{REG_MULTI_SZ}, list),
       {"tun2socks 白名单: 忽略非绝对路径 tun2socks.exe", "tun2socks 白名单: 已加载 2 个路径"},
       {"c:\\tarnik\\TUN2SOCKS.EXE", "d:\\ä\\tun2socks.exe"},
       {"tun2socks.exe", "C:\\Tarnik\\.\\tun2socks.exe", "D:\\A\\tun2socks.exe"}},
      {std::make_pair(DWORD{REG_SZ}, std::wstring(L"C:\\Tarnik\\tun2socks.exe\0", 24)),
       {"tun2socks 白名单: 无法读取 "
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TarnikHelper\\Parameters\\Tun2socksAllowList: "
        "<error>",
        "tun2socks 白名单: 已加载 0 个路径"},
       {},
       {"C:\\Tarnik\\tun2socks.exe"}},
  };
  for (const auto& c : cases) {
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"Tun2socksAllowList");
    if (c.value) {
      ASSERT_EQ(setValue(c.value->first, c.value->second), ERROR_SUCCESS);
    }
    StderrCapture log;
    // Loading replaces the list set in SetUp, so each case's checks see only what the registry
    // gave.
    win::loadTun2socksAllowList();
    Lines messages = log.messages();
    // The system's wording of a read failure is its own.
    for (auto& m : messages) {
      auto at = m.find("Tun2socksAllowList: ");
      // 20 is the length of "Tun2socksAllowList: ", so the message keeps the value name and loses
      // only the system's text.
      if (at != std::string::npos) m = m.substr(0, at + 20) + "<error>";
    }
    EXPECT_EQ(messages, c.messages);
    for (const auto& p : c.allowed) EXPECT_TRUE(win::tun2socksAllowed(p)) << p;
    for (const auto& p : c.refused) EXPECT_FALSE(win::tun2socksAllowed(p)) << p;
  }
  ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"Tun2socksAllowList");
}

}  // namespace
