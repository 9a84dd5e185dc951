#include "unix_connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "syserr.hpp"

namespace tarnik {

UnixConnection::UnixConnection(UniqueFd fd, std::string localPath)
    : fd_(std::move(fd)), localPath_(std::move(localPath)) {
#ifdef SO_NOSIGPIPE
  // macOS has no MSG_NOSIGNAL; a peer that has gone must not kill the daemon.
  int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

ReadResult UnixConnection::read(char* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, capacity, 0);
    if (n > 0) return {ReadResult::Kind::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {ReadResult::Kind::End, 0, {}};
    if (errno == EINTR) continue;
    return {ReadResult::Kind::Error, 0,
            "read unix " + localPath_ + "->" + peerAddress() + ": read: " + errnoText(errno)};
  }
}

void UnixConnection::write(std::string_view bytes) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  // One send for the whole line; a stream socket may still take it in parts,
  // so finish the line rather than leave the client with half of it.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), kFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string UnixConnection::peerAddress() {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  std::size_t offset = offsetof(sockaddr_un, sun_path);
  if (len <= offset) return {};
  std::size_t n = len - offset;
  // Abstract Linux names start with NUL; paths are NUL-terminated.
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

void UnixConnection::close() {
  fd_.reset();
}

}  // namespace tarnik
