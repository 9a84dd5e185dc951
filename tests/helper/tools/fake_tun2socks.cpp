// fake-tun2socks: stands in for the tun2socks binary the helper starts, so its
// process management (argument vector, SIGTERM, restarts, a child that will
// not die) can be tested without a SOCKS proxy or real traffic.
//
// Accepted command line, exactly:
//   PATH -device tun://NAME -proxy socks5://127.0.0.1:PORT
// NAME is 1-15 characters without '/', whitespace or ':'; PORT is 1-65535.
// Anything else: message on stderr, exit 2.
//
// Behaviour is chosen by the first of STATE/tun2socks.mode (the file wins: the
// helper hands its own environment to the child, so a test inside the sandbox
// can only steer it through the state directory), env
// TARNIK_FAKE_TUN2SOCKS_MODE, or "run". Surrounding white space is ignored.
//   run          create TUN device NAME (IFF_TUN|IFF_NO_PI) and hold it until
//                SIGTERM or SIGINT, then exit 0; the device goes away with
//                the descriptor
//   no-device    the same without creating a device
//   ignore-term  like run, but SIGTERM and SIGINT are logged and ignored;
//                only SIGKILL ends it
//   exit         exit 1 at once
// An unknown mode exits 3.
//
// The device is created only when the network namespace looks private: no
// interface other than loopback is up, and no Ethernet-type interface exists
// apart from the per-namespace fallback devices gretap0 and erspan0. That keeps
// a stray run on a workstation from adding an interface to the real network.
// When creation is skipped or fails the program still runs; the "ready" record
// says why.
//
// STATE/tun2socks.jsonl gets one JSON object per event, all with "event",
// "pid" and "time":
//   {"event":"start","argv":[...],"uid":N,"mode":"run"}  (plus "argv_hex" when
//       an argument is not valid UTF-8, as in macos-tool-sim's journal)
//   {"event":"ready","device":"NAME","created":true|false[,"error":"..."]}
//   {"event":"signal","signal":"SIGTERM","action":"exit"|"ignore"}
//   {"event":"exit","status":N}
// "ready" is written after the signal handling is in place, so a test that
// has seen it may send SIGTERM.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim_common.hpp"

namespace tarnik::sim {
namespace {

constexpr int kExitBadArgs = 2;
constexpr int kExitBadMode = 3;
constexpr int kExitSoftware = 70;

struct Context {
  std::string dir;
  std::string journalPath;
  std::string head;  // prefix shared by every record of this process
};

void record(const Context& ctx, const std::string& event, const std::string& fields) {
  StateLock lock(ctx.dir, StateLock::Mode::Exclusive);
  appendLine(ctx.journalPath, "{\"event\":" + jsonString(event) + ctx.head +
                                  ",\"time\":" + jsonString(isoTimeNow()) + fields + "}");
}

void log(const std::string& message) {
  std::fprintf(stderr, "fake-tun2socks[%d]: %s\n", static_cast<int>(::getpid()), message.c_str());
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string chooseMode(const std::string& dir) {
  if (auto text = readFile(dir + "/tun2socks.mode")) return trim(*text);
  const char* env = std::getenv("TARNIK_FAKE_TUN2SOCKS_MODE");
  if (env != nullptr && *env != '\0') return trim(env);
  return "run";
}

bool validName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](unsigned char c) {
           return c <= 0x20 || c >= 0x7f || c == '/' || c == ':';
         });
}

bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stol(port) <= 65535;
}

// The device name, or an explanation of what is wrong with the command line.
bool parseArgs(const std::vector<std::string>& argv, std::string& name, std::string& problem) {
  constexpr std::string_view kTun = "tun://";
  constexpr std::string_view kProxy = "socks5://127.0.0.1:";
  if (argv.size() != 5 || argv[1] != "-device" || argv[3] != "-proxy") {
    problem = "expected: -device tun://NAME -proxy socks5://127.0.0.1:PORT";
    return false;
  }
  if (!argv[2].starts_with(kTun) || !validName(argv[2].substr(kTun.size()))) {
    problem = "bad device \"" + argv[2] + "\"";
    return false;
  }
  if (!argv[4].starts_with(kProxy) || !validPort(argv[4].substr(kProxy.size()))) {
    problem = "bad proxy \"" + argv[4] + "\"";
    return false;
  }
  name = argv[2].substr(kTun.size());
  return true;
}

// Empty when this namespace looks private enough to add a device to; otherwise
// the reason it does not.
std::string publicNetworkReason() {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::string("socket: ") + std::strerror(errno);
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> list(::if_nameindex(),
                                                                         &if_freenameindex);
  if (!list) return std::string("if_nameindex: ") + std::strerror(errno);
  for (const struct if_nameindex* i = list.get(); i->if_index != 0; ++i) {
    std::string name = i->if_name;
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", i->if_name);
    if (::ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0) {
      return "cannot inspect " + name + ": " + std::strerror(errno);
    }
    int type = req.ifr_hwaddr.sa_family;
    if (type == ARPHRD_LOOPBACK) continue;
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) {
      return "cannot inspect " + name + ": " + std::strerror(errno);
    }
    if ((req.ifr_flags & IFF_UP) != 0) return "interface " + name + " is up";
    if (type == ARPHRD_ETHER && name != "gretap0" && name != "erspan0") {
      return "Ethernet interface " + name + " present";
    }
  }
  return "";
}

// Opens the TUN device, or returns an invalid Fd with the reason in `error`.
Fd createDevice(const std::string& name, std::string& error) {
  error = publicNetworkReason();
  if (!error.empty()) {
    error = "network namespace not private (" + error + ")";
    return Fd();
  }
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return Fd();
  }
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
  if (::ioctl(fd.get(), TUNSETIFF, &req) != 0) {
    error = std::string("TUNSETIFF: ") + std::strerror(errno);
    return Fd();
  }
  return fd;
}

int finish(const Context& ctx, int status) {
  record(ctx, "exit", ",\"status\":" + std::to_string(status));
  return status;
}

int run(int argc, char** argv) {
  // Blocked from the start so a SIGTERM that arrives early is taken by
  // sigwaitinfo below instead of killing the process before it is ready.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);

  std::vector<std::string> args(argv, argv + argc);
  Context ctx;
  ctx.dir = stateDir();
  ctx.journalPath = ctx.dir + "/tun2socks.jsonl";
  ctx.head = ",\"pid\":" + std::to_string(::getpid());
  std::string mode = chooseMode(ctx.dir);

  std::string start = ",\"argv\":" + jsonStringArray(args) +
                      ",\"uid\":" + std::to_string(::getuid()) + ",\"mode\":" + jsonString(mode);
  if (!std::all_of(args.begin(), args.end(), [](auto& a) { return isValidUtf8(a); })) {
    std::vector<std::string> hexes;
    for (const auto& a : args) hexes.push_back(hex(a));
    start += ",\"argv_hex\":" + jsonStringArray(hexes);
  }
  record(ctx, "start", start);

  std::string name, problem;
  if (!parseArgs(args, name, problem)) {
    log("usage error: " + problem);
    return finish(ctx, kExitBadArgs);
  }
  if (mode != "run" && mode != "no-device" && mode != "ignore-term" && mode != "exit") {
    log("unknown mode \"" + mode + "\" (run, no-device, ignore-term, exit)");
    return finish(ctx, kExitBadMode);
  }
  log("starting: device " + args[2] + ", proxy " + args[4] + ", mode " + mode);
  if (mode == "exit") {
    log("exiting at once as told");
    return finish(ctx, 1);
  }

  Fd device;
  std::string deviceError = "no-device mode";
  if (mode != "no-device") {
    device = createDevice(name, deviceError);
    if (device.valid()) {
      log("created TUN device " + name);
    } else {
      log("running without a device: " + deviceError);
    }
  }
  std::string ready =
      ",\"device\":" + jsonString(name) + ",\"created\":" + (device.valid() ? "true" : "false");
  if (!device.valid()) ready += ",\"error\":" + jsonString(deviceError);
  record(ctx, "ready", ready);

  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&wanted, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      throw SimError{std::string("sigwaitinfo: ") + std::strerror(errno)};
    }
    std::string sigName = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    bool ignore = mode == "ignore-term";
    log(sigName + (ignore ? " received, ignoring it" : " received, exiting"));
    record(ctx, "signal",
           ",\"signal\":" + jsonString(sigName) +
               ",\"action\":" + (ignore ? "\"ignore\"" : "\"exit\""));
    if (!ignore) break;
  }
  device.reset();
  return finish(ctx, 0);
}

}  // namespace
}  // namespace tarnik::sim

int main(int argc, char** argv) {
  try {
    return tarnik::sim::run(argc, argv);
  } catch (const tarnik::sim::SimError& e) {
    std::fprintf(stderr, "fake-tun2socks: %s\n", e.message.c_str());
    return tarnik::sim::kExitSoftware;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-tun2socks: %s\n", e.what());
    return tarnik::sim::kExitSoftware;
  }
}
