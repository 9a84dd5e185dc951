#include "tun2socks.hpp"

namespace tarnik {

std::vector<std::string> tun2socksArgv(std::string_view path, std::string_view device,
                                       int64_t socksPort) {
  return {std::string(path), "-device", "tun://" + std::string(device), "-proxy",
          "socks5://127.0.0.1:" + std::to_string(socksPort)};
}

}  // namespace tarnik
