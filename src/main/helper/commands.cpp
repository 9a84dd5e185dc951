/*
 * Implements the macOS START_TUN, STOP_TUN and ADD_ROUTES handlers by running route, ifconfig,
 * networksetup, xattr and pkill through the swappable Runner. START_TUN checks the allow-list,
 * kills any earlier tun2socks, starts a new child, waits two seconds, brings the device up, adds
 * routes and DNS, and registers a watchdog cleanup that replays cleanupTun with the same
 * parameters. STOP_TUN rebuilds those parameters from its own request and runs the same
 * cleanupTun. tunnelMutex serializes these steps with the watchdog teardown and guards
 * tun2socksCmd, the single tracked child.
 */
#include "commands.hpp"

#include <mutex>

#include "allowlist.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "routes.hpp"
#include "tun2socks.hpp"

namespace tarnik {

// Uses a 5-second interval and no liveness probe.
Watchdog globalWatchdog{std::chrono::seconds(5), nullptr};

namespace {

// Serializes START_TUN, STOP_TUN and the watchdog's teardown; guards
// tun2socksCmd. ADD_ROUTES only adds routes and does not take it.
std::mutex tunnelMutex;
// The only tun2socks this code tracks; killTun2socks stops and clears it.
std::unique_ptr<Child> tun2socksCmd;

// Points at the system runner from static initialization until setCommandRunner replaces it.
Runner* runner = &systemRunner();
std::chrono::milliseconds tun2socksGrace{5000};

constexpr const char* kRoute = "/sbin/route";
constexpr const char* kNetworksetup = "/usr/sbin/networksetup";

// Every tool call goes through safeExec, which refuses any program outside binaryWhitelist; the
// results are mostly ignored by the callers below.
ExecResult run(const char* program, std::vector<std::string> args) {
  return runner->safeExec(program, args);
}

std::vector<std::string> withServers(std::vector<std::string> head,
                                     const std::vector<std::string>& servers) {
  if (servers.empty()) {
    head.insert(head.end(), {"8.8.8.8", "1.1.1.1"});
  } else {
    head.insert(head.end(), servers.begin(), servers.end());
  }
  return head;
}

// Host and /24 routes of the direct addresses, through `gateway`.
void directRoutes(const char* verb, const std::vector<std::string>& addresses,
                  const std::string& gateway) {
  for (const auto& step : expandDirectRoutes(addresses)) {
    run(kRoute,
        {verb, step.kind == RouteStep::Kind::Host ? "-host" : "-net", step.target, gateway});
  }
}

Response success(const Request& request, std::optional<json::Value> data) {
  Response r;
  r.ID = request.ID;
  r.Success = true;
  r.Data = std::move(data);
  return r;
}

}  // namespace

void setCommandRunner(Runner& r) {
  runner = &r;
}
void setTun2socksGrace(std::chrono::milliseconds grace) {
  tun2socksGrace = grace;
}

std::string tun2socksPattern(const std::string& device) {
  std::string pattern = "tun2socks.*";
  for (char c : device) {
    // Each regex metacharacter is escaped; for example, device a.b gives tun2socks.*a\.b, while
    // utun3 gives tun2socks.*utun3.
    if (std::string_view(".[](){}*+?^$|\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void killTun2socks(const std::string& device) {
  if (tun2socksCmd) {
    // The child is expected to end on SIGTERM; one that does not must not
    // keep the tunnel lock forever.
    if (tun2socksCmd->stop(tun2socksGrace)) {
      // stop returns true only when SIGTERM was not enough and SIGKILL was sent.
      logInfo("tun2socks (PID=%d) did not exit within %d ms of SIGTERM, killed",
              tun2socksCmd->pid(), static_cast<long long>(tun2socksGrace.count()));
    }
    tun2socksCmd.reset();
  }
  // pkill also catches any tun2socks not tracked here whose command line matches the device.
  run("/usr/bin/pkill", {"-f", tun2socksPattern(device)});
}

// Undoes START_TUN's changes in roughly reverse order and ends by killing tun2socks. Step results
// are ignored, so a failing step does not stop the ones after it.
void cleanupTun(const macos::StartTunParams& p) {
  run(kRoute, {"delete", "-net", "0.0.0.0/1", p.TunIP});
  run(kRoute, {"delete", "-net", "128.0.0.0/1", p.TunIP});
  if (!p.ProxyServerIP.empty() && !p.OriginalGateway.empty()) {
    run(kRoute, {"delete", "-host", p.ProxyServerIP, p.OriginalGateway});
  }
  directRoutes("delete", p.DirectRouteIPs, p.OriginalGateway);
  if (!p.NetworkServiceName.empty()) {
    run(kNetworksetup, {"-setv6automatic", p.NetworkServiceName});
    run(kNetworksetup, {"-setdnsservers", p.NetworkServiceName, "empty"});
  }
  killTun2socks(p.TunDevice);
}

Response handleStartTun(const Request& request) {
  macos::StartTunParams p;
  // Validation happens before the lock is taken, so a rejected request never waits on a running
  // teardown.
  if (auto refused = prepareStartTun(request, p)) return *refused;
  std::lock_guard<std::mutex> lock(tunnelMutex);

  if (!tun2socksAllowed(p.Tun2socksPath)) {
    return failure(request, format("failed to start tun2socks: %v",
                                   format("binary not in whitelist: %s", p.Tun2socksPath)));
  }
  logInfo("START_TUN: tun2socks=%s socks=%d device=%s", p.Tun2socksPath, p.SocksPort, p.TunDevice);
  run("/usr/bin/xattr", {"-cr", p.Tun2socksPath});
  // Any earlier child for this device is ended first, so two tun2socks never serve one device.
  killTun2socks(p.TunDevice);

  std::string error;
  tun2socksCmd = runner->start(tun2socksArgv(p.Tun2socksPath, p.TunDevice, p.SocksPort), error);
  if (!tun2socksCmd) return failure(request, format("failed to start tun2socks: %v", error));
  logInfo("tun2socks started, PID=%d", tun2socksCmd->pid());

  // Gives the child two seconds to fail; a child that is already gone by then is reported as a
  // failed start.
  runner->waitForProcess(2);
  // The record stays: the next killTun2socks clears it.
  if (tun2socksCmd->ended()) return failure(request, "tun2socks exited immediately");

  ExecResult ifconfig = run("/sbin/ifconfig", {p.TunDevice, p.TunIP, p.TunIP, "up"});
  if (ifconfig.error) {
    logInfo("ifconfig output: %s, error: %v", ifconfig.output, *ifconfig.error);
    // Only the child exists at this point, so killing it is enough; no routes have been added yet.
    killTun2socks(p.TunDevice);
    return failure(request, format("ifconfig failed: %v - %s", *ifconfig.error, ifconfig.output));
  }

  if (!p.ProxyServerIP.empty() && !p.OriginalGateway.empty()) {
    // The proxy's host route through the original gateway goes in before the /1 routes, so traffic
    // to the proxy does not enter the tunnel.
    run(kRoute, {"add", "-host", p.ProxyServerIP, p.OriginalGateway});
  }
  directRoutes("add", p.DirectRouteIPs, p.OriginalGateway);
  run(kRoute, {"add", "-net", "0.0.0.0/1", p.TunIP});
  run(kRoute, {"add", "-net", "128.0.0.0/1", p.TunIP});
  if (!p.NetworkServiceName.empty()) {
    run(kNetworksetup, {"-setv6off", p.NetworkServiceName});
    run(kNetworksetup, withServers({"-setdnsservers", p.NetworkServiceName}, p.DNSServers));
  }

  // Captures p by value and takes tunnelMutex itself, so it must not be run while a handler here
  // holds the lock.
  globalWatchdog.SetCleanupFunc([p] {
    std::lock_guard<std::mutex> teardownLock(tunnelMutex);
    logInfo("Watchdog triggered: cleaning up TUN resources");
    cleanupTun(p);
  });
  logInfo("START_TUN completed successfully");
  return success(request, integerObject("tun2socksPid", tun2socksCmd->pid()));
}

Response handleStopTun(const Request& request) {
  macos::StopTunParams stop;
  if (auto refused = prepareStopTun(request, stop)) return *refused;
  std::lock_guard<std::mutex> lock(tunnelMutex);
  logInfo("STOP_TUN: device=%s", stop.TunDevice);
  // Fields the stop request lacks stay empty; cleanupTun reads none of them.
  macos::StartTunParams p;
  p.TunDevice = stop.TunDevice;
  p.TunIP = stop.TunIP;
  p.ProxyServerIP = stop.ProxyServerIP;
  p.OriginalGateway = stop.OriginalGateway;
  p.DirectRouteIPs = stop.DirectRouteIPs;
  p.NetworkServiceName = stop.NetworkServiceName;
  cleanupTun(p);
  globalWatchdog.Stop();
  logInfo("STOP_TUN completed successfully");
  return success(request, std::nullopt);
}

Response handleAddRoutes(const Request& request) {
  AddRoutesParams p;
  if (auto refused = prepareAddRoutes(request, Platform::MacOS, p)) return *refused;
  int64_t added = 0;
  int64_t subnets = 0;
  for (const auto& step : expandDirectRoutes(p.IPs)) {
    if (step.kind == RouteStep::Kind::Host) {
      // Only host routes whose route command succeeded are counted in added, the number the
      // response returns.
      if (!run(kRoute, {"add", "-host", step.target, p.Gateway}).error) {
        logInfo("ADD_ROUTES: added %s -> %s", step.target, p.Gateway);
        ++added;
      }
    } else {
      run(kRoute, {"add", "-net", step.target, p.Gateway});
      logInfo("ADD_ROUTES: added subnet %s -> %s", step.target, p.Gateway);
      ++subnets;
    }
  }
  // Compares successful host routes with the request's address count; for example, 2 of 3 logs
  // 2/3.
  logInfo("ADD_ROUTES completed: %d/%d host routes added, %d subnet routes", added, p.IPs.size(),
          subnets);
  return success(request, integerObject("added", added));
}

}  // namespace tarnik
