// Test peer for sandbox_test: listens on a Unix socket (default
// /var/run/tarnik-helper.sock, mode 0666) and answers each connection's first line with
// "uid=U gid=G line=LINE", U and G being the peer's credentials as the kernel reports them.
// On SIGTERM or SIGINT it removes the socket, says so on stderr and exits 0.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "unique_fd.hpp"

namespace {

using tarnik::sandbox::UniqueFd;

int fatal(const char* what) {
  std::fprintf(stderr, "echo-peer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

void serve(int client) {
  std::string line;
  char c;
  for (;;) {
    struct pollfd p {
      client, POLLIN, 0
    };
    // A client that never finishes its line must not wedge the peer for good.
    if (poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(client, &c, 1);
    if (n <= 0) return;
    if (c == '\n') break;
    line.push_back(c);
  }
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  std::string reply = "uid=" + std::to_string(cred.uid) + " gid=" + std::to_string(cred.gid) +
                      " line=" + line + "\n";
  [[maybe_unused]] ssize_t ignored = send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/var/run/tarnik-helper.sock";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) return fatal("signalfd");

  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fatal("socket");
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "echo-peer: socket path too long\n");
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return fatal("bind");
  }
  if (chmod(path.c_str(), 0666) != 0) return fatal("chmod");
  if (listen(listener.get(), 16) != 0) return fatal("listen");
  std::fprintf(stderr, "echo-peer: listening on %s\n", path.c_str());

  struct pollfd fds[2] = {{signals.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fatal("poll");
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) != sizeof info) return fatal("read signal");
      unlink(path.c_str());
      std::fprintf(stderr, "echo-peer: stopping on signal %u\n", info.ssi_signo);
      return 0;
    }
    if (fds[1].revents & POLLIN) {
      UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) serve(client.get());
    }
  }
}
