#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik {

// The launch vector of the tun2socks child, program path first.
std::vector<std::string> tun2socksArgv(std::string_view path, std::string_view device,
                                       int64_t socksPort);

}  // namespace tarnik
