// The texts the client sees. The macOS program speaks English, the Windows
// program Chinese; both sets are part of the protocol and must not drift.
#pragma once

#include <string_view>

#include "protocol.hpp"

namespace tarnik {

struct Messages {
  std::string_view unknownCommand;
  std::string_view marshalParams;
  std::string_view invalidStartTun;
  std::string_view invalidStopTun;
  std::string_view invalidAddRoutes;
  std::string_view missingStartTun;
  std::string_view missingAddRoutes;
  std::string_view invalidJson;
};

inline constexpr Messages kEnglish{
    "unknown command: %s",
    "failed to marshal params: %v",
    "invalid START_TUN params: %v",
    "invalid STOP_TUN params: %v",
    "invalid ADD_ROUTES params: %v",
    "missing required params (tun2socksPath, socksPort, tunDevice, tunIP)",
    "missing required params (ips, gateway)",
    "invalid JSON: %v",
};

inline constexpr Messages kChinese{
    "未知命令: %s",
    "参数序列化失败",
    "START_TUN 参数无效: %v",
    "STOP_TUN 参数无效: %v",
    "ADD_ROUTES 参数无效: %v",
    "缺少必要参数 (tun2socksPath/socksPort/tunDevice/tunIP)",
    "缺少 ips 或 gateway 参数",
    "JSON 解析失败: %v",
};

inline const Messages& messagesFor(Platform p) {
  return p == Platform::MacOS ? kEnglish : kChinese;
}

}  // namespace tarnik
