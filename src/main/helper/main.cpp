// tarnik-helper: the macOS daemon. Runs as root, serves the client over a
// Unix-domain socket, and changes the network only through fixed tools.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "allowlist.hpp"
#include "commands.hpp"
#include "connection.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "security.hpp"
#include "syserr.hpp"
#include "unix_connection.hpp"

namespace tarnik {

namespace {

constexpr const char* kSocketPath = "/var/run/tarnik-helper.sock";
constexpr std::string_view kLogPrefix = "[tarnik-helper] ";

std::mutex logMutex;

void writeAllStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write is not worth dying for
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fatal(const std::string& message) {
  logMessage(message);
  ::_exit(1);
}

// Removes whatever is at the path: a stale socket, a file, an empty directory.
void removePath(const char* path) {
  if (::unlink(path) != 0) ::rmdir(path);
}

UniqueFd listenUnix(const char* path, std::string& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string where = std::string("listen unix ") + path + ": ";
  if (!fd) {
    error = where + "socket: " + errnoText(errno);
    return {};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    error = where + "bind: " + errnoText(ENAMETOOLONG);
    return {};
  }
  std::strcpy(addr.sun_path, path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = where + "bind: " + errnoText(errno);
    return {};
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = where + "listen: " + errnoText(errno);
    return {};
  }
  return fd;
}

int listenerFd = -1;

// Waits for SIGTERM or SIGINT (blocked in every thread), then ends the daemon
// at once. The tunnel is deliberately left as it is.
void watchSignals(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  logInfo("Received signal %v, shutting down", sig == SIGTERM ? "terminated" : "interrupt");
  ::close(listenerFd);
  ::unlink(kSocketPath);
  ::_exit(0);
}

const Server& server() {
  static const Server s{
      Platform::MacOS,
      Handlers{handleStartTun, handleStopTun, handleAddRoutes},
      checkPeerCredentials,
  };
  return s;
}

void serveForever(int fd) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      logInfo("Accept error: %v",
              std::string("accept unix ") + kSocketPath + ": accept: " + errnoText(errno));
      continue;
    }
    auto connection = std::make_unique<UnixConnection>(UniqueFd(conn), kSocketPath);
    try {
      std::thread([c = std::move(connection)]() mutable {
        handleConnection(std::move(c), server());
      }).detach();
    } catch (const std::system_error& e) {
      logInfo("Accept error: %v", std::string("cannot start connection task: ") + e.what());
    }
  }
}

}  // namespace

void logMessage(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line = formatLogLine(local, kLogPrefix, message);
  std::lock_guard<std::mutex> lock(logMutex);
  writeAllStderr(line);
}

}  // namespace tarnik

int main() {
  using namespace tarnik;
  // A client that hangs up must cost only its own connection.
  std::signal(SIGPIPE, SIG_IGN);
  // Block the shutdown signals before any thread exists, so that only the
  // watcher receives them.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  sigaddset(&shutdownSignals, SIGTERM);
  sigaddset(&shutdownSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);

  logInfo("Starting tarnik-helper %s (PID=%d)", kVersion, static_cast<long>(::getpid()));
  initSecurity();
  loadAllowList();

  removePath(kSocketPath);
  std::string error;
  UniqueFd listener = listenUnix(kSocketPath, error);
  if (!listener) fatal(format("Failed to listen on %s: %v", kSocketPath, error));
  if (::chmod(kSocketPath, 0666) != 0) {
    fatal(format("Failed to chmod socket: %v",
                 std::string("chmod ") + kSocketPath + ": " + errnoText(errno)));
  }
  logInfo("Listening on %s", kSocketPath);

  listenerFd = listener.get();
  std::thread(watchSignals, shutdownSignals).detach();
  serveForever(listener.get());
}
