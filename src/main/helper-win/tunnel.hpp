// The Windows tunnel: START_TUN, STOP_TUN, ADD_ROUTES and the teardowns at
// service stop, console interrupt and client death.
//
// The sequence logic here makes no Win32 call. Everything that touches the
// system goes through a TunnelRunner, so the exact tool sequences are tested
// natively with a recording runner and end to end under wine with the real
// one (tunnel_runner.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "protocol.hpp"

namespace tarnik::win {

// The one tun2socks child the helper supervises.
class Tun2socksChild {
 public:
  virtual ~Tun2socksChild() = default;
  virtual int64_t pid() const = 0;
  // True once the child has ended; never waits.
  virtual bool ended() = 0;
  // Ends it forcibly and waits for it; what either step reports is ignored.
  virtual void kill() = 0;
};

class TunnelRunner {
 public:
  virtual ~TunnelRunner() = default;
  // A system tool through runCmd: none for success, else the error text
  // (runCmd has logged the failure by then).
  virtual std::optional<std::string> runCmd(std::string_view name,
                                            const std::vector<std::string>& args) = 0;
  // Starts tun2socks hidden, with every standard stream on the null device,
  // without waiting for it; none with `error` set when it cannot be started.
  virtual std::unique_ptr<Tun2socksChild> startTun2socks(const std::vector<std::string>& argv,
                                                         std::string& error) = 0;
  // "taskkill /F /IM tun2socks.exe", started directly and waited for; its
  // outcome is ignored and nothing is logged.
  virtual void killAllTun2socks() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The Win32 runner; defined only in the Windows build.
TunnelRunner& systemTunnelRunner();
// Tests put a recording runner in its place; the Windows program starts with
// the system runner.
void setTunnelRunner(TunnelRunner& runner);

// The paths START_TUN may launch as tun2socks. Only absolute paths are kept;
// the rest are returned so the caller can say what it ignored.
std::vector<std::string> setTun2socksAllowList(const std::vector<std::string>& paths);
// Compared with letter case ignored, as Windows compares paths, and with no
// other normalisation.
bool tun2socksAllowed(std::string_view path);
bool samePathIgnoringCase(std::string_view a, std::string_view b);

// Reads the REG_MULTI_SZ "Tun2socksAllowList" under
// HKLM\SYSTEM\CurrentControlSet\Services\TarnikHelper\Parameters, installs it
// and logs how many paths were loaded. Called once at start-up; Windows only.
void loadTun2socksAllowList();
// The entries of a REG_MULTI_SZ value: NUL-separated, ended by an empty one.
std::vector<std::u16string> splitMultiString(std::u16string_view value);

Response handleStartTun(const Request& request);
Response handleStopTun(const Request& request);
Response handleAddRoutes(const Request& request);

// Both run only with the tunnel lock held.
void killTun2socks();
void cleanupTun(windows::StartTunParams params);

// The one teardown START_TUN registers with the watchdog: under the tunnel
// lock it tears down whatever lastStartParams holds when it runs.
void watchdogTeardown();

// For tests: the process id of the recorded child, and whether a tunnel
// record is kept.
std::optional<int64_t> recordedTun2socksPid();
std::optional<windows::StartTunParams> lastStartParamsCopy();

}  // namespace tarnik::win
