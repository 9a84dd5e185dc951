/*
 * Lets tarnikctl reach the helper over a Unix stream socket. connectHelper opens and connects the
 * socket, then hands the descriptor to UnixTransport, which owns it and closes it on destruction;
 * copying is deleted so that only one object closes it. exchange writes the request, half-closes
 * with shutdownWrite, then reads until readSome returns 0 or -1.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport.hpp"

namespace tarnikctl {

namespace {

class UnixTransport : public Transport {
 public:
  explicit UnixTransport(int fd) : fd_(fd) {}
  ~UnixTransport() override { ::close(fd_); }
  UnixTransport(const UnixTransport&) = delete;
  UnixTransport& operator=(const UnixTransport&) = delete;

  bool writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a helper that has gone into an error return instead of a SIGPIPE that
      // would end tarnikctl.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() override { ::shutdown(fd_, SHUT_WR); }
  long readSome(char* buffer, std::size_t capacity) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, capacity, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace

std::string defaultEndpoint() {
  return "/var/run/tarnik-helper.sock";
}

std::unique_ptr<Transport> connectHelper(const std::string& endpoint, std::string& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >=; the memcpy below copies size()+1 bytes,
  // that NUL included.
  if (endpoint.size() >= sizeof addr.sun_path) {
    ::close(fd);
    error = "cannot reach the helper at " + endpoint + ": path too long";
    return nullptr;
  }
  std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "cannot reach the helper at " + endpoint + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<UnixTransport>(fd);
}

}  // namespace tarnikctl
