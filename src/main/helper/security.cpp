/*
 * Decides by user id whether a connecting local process may drive the daemon. initSecurity must
 * run before connections are checked: it sets allowedUID from the config file, or to 0 when the
 * file is missing or its trimmed text is not a strict decimal. checkPeerCredentials asks the
 * kernel for the peer's id on the accepted socket and passes it with allowedUID to checkUid, which
 * holds the policy.
 */
#include "security.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#ifdef __APPLE__
#include <sys/ucred.h>
#endif

#include <cerrno>

#include "files.hpp"
#include "log.hpp"
#include "syserr.hpp"
#include "unix_connection.hpp"

namespace tarnik {

uint32_t allowedUID = 0;

namespace {
constexpr uint32_t kSystemAccountLimit = 500;
}

std::optional<uint32_t> parseUid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The bound is checked after every digit, so an overlong number stops before the 64-bit value
    // can wrap; 4294967296 fails on its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

void initSecurity() {
  initSecurityFrom(kUidConfigPath);
}

void initSecurityFrom(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) {
    allowedUID = 0;
    logInfo("No UID config found, allowing any local user (UID >= 500)");
    return;
  }
  std::string_view trimmed = trimSpace(*content);
  auto uid = parseUid(trimmed);
  if (!uid) {
    allowedUID = 0;
    logInfo("Invalid UID in config: %s", trimmed);
    return;
  }
  allowedUID = *uid;
  logInfo("Allowed UID: %d", allowedUID);
}

std::optional<std::string> checkUid(uint32_t peer, uint32_t allowed) {
  if (allowed == 0) {
    // With no configured id, root (0) passes and ids 1 through 499 are refused, while 501 passes.
    if (peer != 0 && peer < kSystemAccountLimit) {
      return format("rejected connection from system user UID=%d", peer);
    }
    return std::nullopt;
  }
  if (peer != allowed) {
    return format("rejected connection from UID=%d (expected UID=%d)", peer, allowed);
  }
  return std::nullopt;
}

std::optional<uint32_t> peerUid(int fd, int& err) {
#ifdef __APPLE__
  struct xucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    err = errno;
    return std::nullopt;
  }
  return static_cast<uint32_t>(cred.cr_uid);
#else
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    err = errno;
    return std::nullopt;
  }
  return static_cast<uint32_t>(cred.uid);
#endif
}

std::optional<std::string> checkPeerCredentials(Connection& conn) {
  // Credentials can only be read from a Unix socket descriptor, so any other kind of Connection is
  // refused.
  auto* unix = dynamic_cast<UnixConnection*>(&conn);
  if (unix == nullptr) return std::string("not a unix connection");
  int err = 0;
  auto uid = peerUid(unix->descriptor(), err);
  if (!uid) return format("getsockopt LOCAL_PEERCRED failed: %v", errnoText(err));
  return checkUid(*uid, allowedUID);
}

}  // namespace tarnik
