// The tun2socks executables that START_TUN may launch. Root runs whatever is
// listed, so the file counts only when nobody but root can have written it.
#pragma once

#include <string>
#include <vector>

namespace tarnik {

inline constexpr const char* kAllowListPath =
    "/Library/PrivilegedHelperTools/com.korvath.vpn.helper.allowlist";

extern std::vector<std::string> tun2socksAllowList;

void loadAllowList();
void loadAllowListFrom(const std::string& path);

bool tun2socksAllowed(const std::string& path);

}  // namespace tarnik
