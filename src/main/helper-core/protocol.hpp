// The wire records and the parameter records of both programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace tarnik {

// The two programs share the protocol; they differ in the language of their
// texts, in how \b and \f are written, and in what the connection loop logs.
enum class Platform { MacOS, Windows };

inline json::Dialect dialectOf(Platform p) {
  return p == Platform::MacOS ? json::Dialect::MacOS : json::Dialect::Windows;
}

inline constexpr std::string_view kVersion = "1.0.0";

struct Request {
  std::string ID;
  std::string Command;
  std::optional<json::Value> Params;  // none when absent or null
};

struct Response {
  std::string ID;
  bool Success = false;
  std::optional<json::Value> Data;
  std::string Error;
};

namespace macos {
struct StartTunParams {
  std::string Tun2socksPath;
  int64_t SocksPort = 0;
  std::string TunDevice;
  std::string TunIP;
  std::string ProxyServerIP;
  std::string OriginalGateway;
  std::vector<std::string> DirectRouteIPs;
  std::string NetworkServiceName;
  std::vector<std::string> DNSServers;
};

struct StopTunParams {
  std::string TunDevice;
  std::string TunIP;
  std::string ProxyServerIP;
  std::string OriginalGateway;
  std::vector<std::string> DirectRouteIPs;
  std::string NetworkServiceName;
};
}  // namespace macos

namespace windows {
struct StartTunParams {
  std::string Tun2socksPath;
  int64_t SocksPort = 0;
  std::string TunDevice;
  std::string TunIP;
  std::string ProxyServerIP;
  std::string OriginalGateway;
  std::vector<std::string> DirectRouteIPs;
  std::vector<std::string> DNSServers;
  int64_t ElectronPID = 0;
};

struct StopTunParams {
  std::string TunDevice;
  std::string TunIP;
  std::string ProxyServerIP;
  std::string OriginalGateway;
  std::vector<std::string> DirectRouteIPs;
};
}  // namespace windows

struct AddRoutesParams {
  std::vector<std::string> IPs;
  std::string Gateway;
};

// Decodes one request line. A wrong member type fails the whole decode.
json::Result<Request> decodeRequest(std::string_view line);

// Fill a fresh record from JSON text; the text "null" leaves it empty.
// Returns the decoder's fault description on failure.
std::optional<std::string> decodeRecord(std::string_view text, macos::StartTunParams& out);
std::optional<std::string> decodeRecord(std::string_view text, macos::StopTunParams& out);
std::optional<std::string> decodeRecord(std::string_view text, windows::StartTunParams& out);
std::optional<std::string> decodeRecord(std::string_view text, windows::StopTunParams& out);
std::optional<std::string> decodeRecord(std::string_view text, AddRoutesParams& out);

std::string encodeResponse(const Response& response, Platform platform);

// Result values.
json::Value textValue(std::string s);
json::Value integerObject(std::string_view key, int64_t n);  // {"key":n}

}  // namespace tarnik
