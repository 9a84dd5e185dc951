// The Windows program's fixed names and log texts. The texts are Chinese and
// read by people and scripts that watch the log, so they are kept in one
// place, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::win {

inline constexpr std::string_view kServiceName = "TarnikHelper";
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\tarnik-helper";
inline constexpr std::string_view kLogPrefix = "[tarnik-helper-win] ";

inline constexpr std::string_view kFmtDetectFailed = "无法检测服务模式: %v";
inline constexpr std::string_view kFmtStartEvent = "启动 %s %s";
inline constexpr std::string_view kFmtDispatcherFailed = "服务运行失败: %v";
inline constexpr std::string_view kFmtConsoleStart =
    "启动 tarnik-helper-win %s (PID=%d) [交互模式]";
inline constexpr std::string_view kMsgExitSignal = "收到退出信号，开始清理...";
inline constexpr std::string_view kFmtListenFailed = "Named Pipe 监听失败 %s: %v";
inline constexpr std::string_view kFmtListening = "Named Pipe 监听中: %s";
inline constexpr std::string_view kFmtAcceptError = "Accept 错误: %v";
inline constexpr std::string_view kFmtCommandFailed = "命令执行失败 [%s %s]: %v (%s)";

// The tunnel's answers and log lines.
inline constexpr std::string_view kFmtTun2socksStartFailed = "tun2socks 启动失败: %v";
inline constexpr std::string_view kFmtNotAllowed = "路径不在 tun2socks 白名单中: %s";
inline constexpr std::string_view kFmtStartTun = "START_TUN: 设备=%s socks端口=%d";
inline constexpr std::string_view kFmtTun2socksStarted = "tun2socks 已启动 PID=%d";
inline constexpr std::string_view kMsgTun2socksExited = "tun2socks 启动后立即退出";
inline constexpr std::string_view kMsgStartTunDone = "START_TUN 完成";
inline constexpr std::string_view kMsgWatchdogTeardown =
    "Watchdog 触发：Electron 进程已退出，开始清理 TUN";
inline constexpr std::string_view kFmtStopTun = "STOP_TUN: 设备=%s";
inline constexpr std::string_view kMsgStopTunDone = "STOP_TUN 完成";
inline constexpr std::string_view kFmtTeardownError = "清理中断: %v";
inline constexpr std::string_view kFmtAllowListLoaded = "tun2socks 白名单: 已加载 %d 个路径";
inline constexpr std::string_view kFmtAllowListIgnored = "tun2socks 白名单: 忽略非绝对路径 %s";
inline constexpr std::string_view kFmtAllowListUnreadable = "tun2socks 白名单: 无法读取 %s: %v";

// The line runCmd logs for a failed tool: the arguments unquoted, the output
// as the tool wrote it (no code-page conversion) with surrounding white space
// removed.
std::string commandFailedMessage(std::string_view name, const std::vector<std::string>& args,
                                 std::string_view error, std::string_view output);

// "exit status 1" for a tool that ended with a non-zero exit code.
std::string exitStatusText(uint32_t code);

}  // namespace tarnik::win
