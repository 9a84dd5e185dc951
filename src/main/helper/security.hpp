// Which local processes may drive the daemon, by the peer's user id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"

namespace tarnik {

inline constexpr const char* kUidConfigPath =
    "/Library/PrivilegedHelperTools/com.korvath.vpn.helper.uid";

// 0 means none configured: root and ordinary accounts (500 and up) may connect.
extern uint32_t allowedUID;

void initSecurity();
void initSecurityFrom(const std::string& path);

// Strict unsigned decimal that fits in 32 bits.
std::optional<uint32_t> parseUid(std::string_view text);

// The policy alone: none to admit, else the refusal reason.
std::optional<std::string> checkUid(uint32_t peerUid, uint32_t allowed);

std::optional<std::string> checkPeerCredentials(Connection& conn);

// The kernel's view of the peer's user id on a connected Unix socket
// (LOCAL_PEERCRED on macOS, SO_PEERCRED on Linux); errno on failure.
std::optional<uint32_t> peerUid(int fd, int& err);

}  // namespace tarnik
