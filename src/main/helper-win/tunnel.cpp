#include "tunnel.hpp"

#include <mutex>
#include <set>

#include "commands.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "lookpath.hpp"
#include "routes.hpp"
#include "text.hpp"
#include "tun2socks.hpp"
#include "watchdog_win.hpp"
#include "win_messages.hpp"

#ifdef _WIN32
#include <windows.h>

#include "wide_text.hpp"
#endif

namespace tarnik::win {

namespace {

// Serializes START_TUN (its wait included), STOP_TUN, the watchdog's teardown
// and cleanupAllTun, and guards the two records below. ADD_ROUTES only adds
// routes and does not take it. Taken before the watchdog's own mutex, never
// after it.
std::mutex tunnelMutex;
std::unique_ptr<Tun2socksChild> tun2socksCmd;
std::optional<windows::StartTunParams> lastStartParams;

TunnelRunner* activeRunner = nullptr;

TunnelRunner& runner() {
#ifdef _WIN32
  if (activeRunner == nullptr) activeRunner = &systemTunnelRunner();
#endif
  return *activeRunner;
}

// Written once at start-up, before the listener exists; read without a lock.
std::vector<std::string> allowList;

constexpr std::chrono::milliseconds kStartWait{2000};
constexpr std::string_view kInternetSettings =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<std::string> run(std::string_view tool, std::vector<std::string> args) {
  return runner().runCmd(tool, args);
}

// "10.1.2.0/24" -> "10.1.2.0": route takes the network and a mask.
std::string networkOf(const std::string& subnetKey) {
  return subnetKey.substr(0, subnetKey.find('/'));
}

Response success(const Request& request, std::optional<json::Value> data) {
  Response r;
  r.ID = request.ID;
  r.Success = true;
  r.Data = std::move(data);
  return r;
}

// Steps 5 to 8 of cleanupTun: what every teardown resets, tunnel or not.
void resetSettings() {
  run("netsh", {"winhttp", "reset", "proxy"});
  run("reg", {"add", std::string(kInternetSettings), "/v", "ProxyEnable", "/t", "REG_DWORD", "/d",
              "0", "/f"});
  run("ipconfig", {"/flushdns"});
  killTun2socks();
}

}  // namespace

void setTunnelRunner(TunnelRunner& r) {
  activeRunner = &r;
}

bool samePathIgnoringCase(std::string_view a, std::string_view b) {
#ifdef _WIN32
  // The system's own case table, the one its file systems use for names.
  std::u16string wa = utf8ToUtf16(a);
  std::u16string wb = utf8ToUtf16(b);
  return ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(wa.data()),
                                static_cast<int>(wa.size()),
                                reinterpret_cast<const wchar_t*>(wb.data()),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
#else
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
#endif
}

std::vector<std::string> setTun2socksAllowList(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::vector<std::string> ignored;
  for (const auto& p : paths) (isAbsolutePath(p) ? kept : ignored).push_back(p);
  allowList = std::move(kept);
  return ignored;
}

bool tun2socksAllowed(std::string_view path) {
  for (const auto& allowed : allowList) {
    if (samePathIgnoringCase(allowed, path)) return true;
  }
  return false;
}

std::vector<std::u16string> splitMultiString(std::u16string_view value) {
  std::vector<std::u16string> entries;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find(u'\0', start);
    if (end == std::u16string_view::npos) end = value.size();
    // An empty entry ends the list.
    if (end == start) break;
    entries.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

void killTun2socks() {
  if (tun2socksCmd) {
    tun2socksCmd->kill();
    tun2socksCmd.reset();
  }
  // Also ends instances the helper did not start, or lost track of.
  runner().killAllTun2socks();
}

void cleanupTun(windows::StartTunParams p) {
  run("route", {"delete", "0.0.0.0", "mask", "128.0.0.0"});
  run("route", {"delete", "128.0.0.0", "mask", "128.0.0.0"});
  // Without a gateway the delete removes the route whatever gateway it had,
  // so the proxy route goes even when the request names none.
  if (!p.ProxyServerIP.empty()) {
    run("route", {"delete", p.ProxyServerIP, "mask", "255.255.255.255"});
  }
  std::set<std::string> removedNets;
  for (const auto& ip : p.DirectRouteIPs) {
    run("route", {"delete", ip, "mask", "255.255.255.255"});
    std::string key = ipTo24(ip);
    if (!key.empty() && removedNets.insert(key).second) {
      run("route", {"delete", networkOf(key), "mask", "255.255.255.0"});
    }
  }
  resetSettings();
}

void watchdogTeardown() {
  try {
    std::lock_guard<std::mutex> lock(tunnelMutex);
    logInfo(kMsgWatchdogTeardown);
    // Read only now: a STOP_TUN that held the lock meanwhile has cleared it.
    if (lastStartParams) cleanupTun(*lastStartParams);
  } catch (const std::exception& e) {
    // The monitor thread must not end the program.
    logInfo(kFmtTeardownError, e.what());
  }
}

Response handleStartTun(const Request& request) {
  windows::StartTunParams p;
  if (auto refused = prepareStartTun(request, p)) return *refused;
  std::lock_guard<std::mutex> lock(tunnelMutex);

  if (!tun2socksAllowed(p.Tun2socksPath)) {
    return failure(request,
                   format(kFmtTun2socksStartFailed, format(kFmtNotAllowed, p.Tun2socksPath)));
  }
  logInfo(kFmtStartTun, p.TunDevice, p.SocksPort);
  killTun2socks();

  std::string error;
  tun2socksCmd =
      runner().startTun2socks(tun2socksArgv(p.Tun2socksPath, p.TunDevice, p.SocksPort), error);
  if (!tun2socksCmd) return failure(request, format(kFmtTun2socksStartFailed, error));
  logInfo(kFmtTun2socksStarted, tun2socksCmd->pid());

  runner().sleep(kStartWait);
  // An ended child stays recorded; the next killTun2socks clears it.
  if (tun2socksCmd->ended()) return failure(request, std::string(kMsgTun2socksExited));

  // Results are not consulted from here on: a failed run leaves runCmd's
  // line in the log and the next step runs.
  run("netsh", {"interface", "ip", "set", "address", "name=" + p.TunDevice, "source=static",
                "addr=" + p.TunIP, "mask=255.254.0.0", "gateway=" + p.TunIP});
  if (!p.ProxyServerIP.empty() && !p.OriginalGateway.empty()) {
    run("route", {"add", p.ProxyServerIP, "mask", "255.255.255.255", p.OriginalGateway});
  }
  std::set<std::string> addedNets;
  for (const auto& ip : p.DirectRouteIPs) {
    run("route", {"add", ip, "mask", "255.255.255.255", p.OriginalGateway});
    std::string key = ipTo24(ip);
    if (!key.empty() && addedNets.insert(key).second) {
      run("route", {"add", networkOf(key), "mask", "255.255.255.0", p.OriginalGateway});
    }
  }
  run("route", {"add", "0.0.0.0", "mask", "128.0.0.0", p.TunIP});
  run("route", {"add", "128.0.0.0", "mask", "128.0.0.0", p.TunIP});

  std::vector<std::string> servers = p.DNSServers;
  if (servers.empty()) servers = {"8.8.8.8", "1.1.1.1"};
  run("netsh", {"interface", "ip", "set", "dns", p.TunDevice, "static", servers[0]});
  for (std::size_t k = 2; k <= servers.size(); ++k) {
    run("netsh",
        {"interface", "ip", "add", "dns", p.TunDevice, servers[k - 1], format("index=%d", k)});
  }

  lastStartParams = p;
  globalWatchdog().SetElectronPID(p.ElectronPID);
  globalWatchdog().SetCleanupFunc(watchdogTeardown);
  logInfo(kMsgStartTunDone);
  return success(request, integerObject("tun2socksPid", tun2socksCmd->pid()));
}

Response handleStopTun(const Request& request) {
  windows::StopTunParams stop;
  if (auto refused = prepareStopTun(request, stop)) return *refused;
  std::lock_guard<std::mutex> lock(tunnelMutex);
  logInfo(kFmtStopTun, stop.TunDevice);
  // The addresses come from the request, not from lastStartParams.
  windows::StartTunParams p;
  p.TunDevice = stop.TunDevice;
  p.TunIP = stop.TunIP;
  p.ProxyServerIP = stop.ProxyServerIP;
  p.OriginalGateway = stop.OriginalGateway;
  p.DirectRouteIPs = stop.DirectRouteIPs;
  cleanupTun(std::move(p));
  globalWatchdog().Stop();
  lastStartParams.reset();
  logInfo(kMsgStopTunDone);
  return success(request, std::nullopt);
}

Response handleAddRoutes(const Request& request) {
  AddRoutesParams p;
  if (auto refused = prepareAddRoutes(request, Platform::Windows, p)) return *refused;
  int64_t added = 0;
  std::set<std::string> addedNets;
  for (const auto& ip : p.IPs) {
    if (!run("route", {"add", ip, "mask", "255.255.255.255", p.Gateway})) ++added;
    std::string key = ipTo24(ip);
    if (!key.empty() && addedNets.insert(key).second) {
      run("route", {"add", networkOf(key), "mask", "255.255.255.0", p.Gateway});
    }
  }
  return success(request, integerObject("added", added));
}

Handlers tunnelHandlers() {
  return Handlers{handleStartTun, handleStopTun, handleAddRoutes};
}

void cleanupAllTun() {
  try {
    std::lock_guard<std::mutex> lock(tunnelMutex);
    if (lastStartParams) {
      cleanupTun(*lastStartParams);
    } else {
      resetSettings();
    }
  } catch (const std::exception& e) {
    // The service still reports its stop; the console program still ends.
    logInfo(kFmtTeardownError, e.what());
  }
}

std::optional<int64_t> recordedTun2socksPid() {
  std::lock_guard<std::mutex> lock(tunnelMutex);
  if (!tun2socksCmd) return std::nullopt;
  return tun2socksCmd->pid();
}

std::optional<windows::StartTunParams> lastStartParamsCopy() {
  std::lock_guard<std::mutex> lock(tunnelMutex);
  return lastStartParams;
}

}  // namespace tarnik::win
