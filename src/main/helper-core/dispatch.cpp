/*
 * Answers one decoded request. PING and GET_VERSION are answered directly, START_TUN, STOP_TUN and
 * ADD_ROUTES go to the matching Handler in Handlers, and any other command is refused with the
 * platform's unknown-command message. The prepare functions are the shared first steps of those
 * handlers. They re-encode the generic params in the platform's dialect, decode them into a typed
 * record, check the required fields and refuse any text that begins with "-". Every failure built
 * here goes through failure(), so it carries the request's ID.
 */
#include "dispatch.hpp"

#include "log.hpp"
#include "messages.hpp"

namespace tarnik {

// The ID is copied so the client can match the reply, and Success keeps its default.
Response failure(const Request& request, std::string error) {
  Response r;
  r.ID = request.ID;
  r.Error = std::move(error);
  return r;
}

Response handleCommand(const Request& request, Platform platform, const Handlers& handlers) {
  Response r;
  r.ID = request.ID;
  const std::string& c = request.Command;
  // Comparison is exact and case-sensitive, so "ping" is an unknown command.
  if (c == "PING") {
    r.Success = true;
    r.Data = textValue("pong");
    return r;
  }
  if (c == "GET_VERSION") {
    json::Object version;
    version.emplace_back("version", json::Value{std::string(kVersion)});
    r.Success = true;
    r.Data = json::Value{std::move(version)};
    return r;
  }
  // The pointer separates an unknown command (still nullptr) from a known command whose
  // std::function is empty. For example, the benchmarks pass empty Handlers, so START_TUN there
  // gets "command not available: START_TUN".
  const Handler* handler = nullptr;
  if (c == "START_TUN") handler = &handlers.startTun;
  if (c == "STOP_TUN") handler = &handlers.stopTun;
  if (c == "ADD_ROUTES") handler = &handlers.addRoutes;
  if (handler == nullptr) {
    return failure(request, format(messagesFor(platform).unknownCommand, c));
  }
  if (!*handler) return failure(request, "command not available: " + c);
  try {
    return (*handler)(request);
  } catch (...) {
    // Handlers report through their Response; this only catches resource
    // exhaustion so that the client still gets its one line.
    return failure(request, "internal error while handling " + c);
  }
}

namespace {

// Re-encode the generic parameters and decode them into the typed record.
template <typename Record>
std::optional<Response> decodeParams(const Request& request, Platform platform,
                                     std::string_view invalidMessage, Record& out) {
  // Absent params are encoded as the text "null". out is reset first, so a record reused across
  // calls starts from its defaults.
  std::string text = request.Params ? json::encode(*request.Params, dialectOf(platform)) : "null";
  out = Record{};
  if (auto fault = decodeRecord(text, out)) {
    return failure(request, format(invalidMessage, *fault));
  }
  return std::nullopt;
}

// A text that a tool receives as an argument of its own would be read as an
// option if it began with "-"; such requests are refused before anything runs.
struct ToolText {
  // The key only names the field in the refusal message. Each entry sets either text or list.
  std::string_view key;
  const std::string* text = nullptr;
  const std::vector<std::string>* list = nullptr;
};

// Returns the first offending entry in the given order, and within a list the first offending
// item. Empty strings pass. For example, a tunDevice of "-x" gives "tunDevice must not begin with
// \"-\"".
std::optional<std::string> optionLikeText(std::initializer_list<ToolText> texts) {
  auto dash = [](const std::string& s) { return !s.empty() && s.front() == '-'; };
  for (const auto& t : texts) {
    if (t.text && dash(*t.text)) return std::string(t.key) + " must not begin with \"-\"";
    if (t.list) {
      for (const auto& item : *t.list) {
        if (dash(item)) return std::string(t.key) + " entries must not begin with \"-\"";
      }
    }
  }
  return std::nullopt;
}

// The Windows record differs only by having no networkServiceName.
std::optional<std::string> optionLikeText(const macos::StartTunParams& p) {
  return optionLikeText({{"tunDevice", &p.TunDevice},
                         {"tunIP", &p.TunIP},
                         {"proxyServerIP", &p.ProxyServerIP},
                         {"originalGateway", &p.OriginalGateway},
                         {"directRouteIPs", nullptr, &p.DirectRouteIPs},
                         {"networkServiceName", &p.NetworkServiceName},
                         {"dnsServers", nullptr, &p.DNSServers}});
}

std::optional<std::string> optionLikeText(const windows::StartTunParams& p) {
  return optionLikeText({{"tunDevice", &p.TunDevice},
                         {"tunIP", &p.TunIP},
                         {"proxyServerIP", &p.ProxyServerIP},
                         {"originalGateway", &p.OriginalGateway},
                         {"directRouteIPs", nullptr, &p.DirectRouteIPs},
                         {"dnsServers", nullptr, &p.DNSServers}});
}

// The stop records list no dnsServers, and the Windows one also has no networkServiceName.
std::optional<std::string> optionLikeText(const macos::StopTunParams& p) {
  return optionLikeText({{"tunDevice", &p.TunDevice},
                         {"tunIP", &p.TunIP},
                         {"proxyServerIP", &p.ProxyServerIP},
                         {"originalGateway", &p.OriginalGateway},
                         {"directRouteIPs", nullptr, &p.DirectRouteIPs},
                         {"networkServiceName", &p.NetworkServiceName}});
}

std::optional<std::string> optionLikeText(const windows::StopTunParams& p) {
  return optionLikeText({{"tunDevice", &p.TunDevice},
                         {"tunIP", &p.TunIP},
                         {"proxyServerIP", &p.ProxyServerIP},
                         {"originalGateway", &p.OriginalGateway},
                         {"directRouteIPs", nullptr, &p.DirectRouteIPs}});
}

std::optional<std::string> optionLikeText(const AddRoutesParams& p) {
  return optionLikeText({{"ips", nullptr, &p.IPs}, {"gateway", &p.Gateway}});
}

template <typename Params>
std::optional<Response> refuseOptionLike(const Request& request, std::string_view invalidMessage,
                                         const Params& p) {
  // The reason is formatted into the same message that a decode failure of this command uses.
  if (auto why = optionLikeText(p)) return failure(request, format(invalidMessage, *why));
  return std::nullopt;
}

template <typename Params>
std::optional<Response> startTunFirstSteps(const Request& request, Platform platform, Params& out) {
  const Messages& m = messagesFor(platform);
  if (auto f = decodeParams(request, platform, m.invalidStartTun, out)) return f;
  // A SocksPort of 0 counts as missing. The missing-fields message takes no argument and is sent
  // as it stands.
  if (out.Tun2socksPath.empty() || out.SocksPort == 0 || out.TunDevice.empty() ||
      out.TunIP.empty()) {
    return failure(request, std::string(m.missingStartTun));
  }
  return refuseOptionLike(request, m.invalidStartTun, out);
}

template <typename Params>
std::optional<Response> stopTunFirstSteps(const Request& request, Platform platform, Params& out) {
  const Messages& m = messagesFor(platform);
  // Stopping has no required fields, so only decoding and the dash check can refuse it.
  if (auto f = decodeParams(request, platform, m.invalidStopTun, out)) return f;
  return refuseOptionLike(request, m.invalidStopTun, out);
}

}  // namespace

// The platform, and with it the messages and the dialect, follows from the record type.
std::optional<Response> prepareStartTun(const Request& request, macos::StartTunParams& out) {
  return startTunFirstSteps(request, Platform::MacOS, out);
}

std::optional<Response> prepareStartTun(const Request& request, windows::StartTunParams& out) {
  return startTunFirstSteps(request, Platform::Windows, out);
}

std::optional<Response> prepareStopTun(const Request& request, macos::StopTunParams& out) {
  return stopTunFirstSteps(request, Platform::MacOS, out);
}

std::optional<Response> prepareStopTun(const Request& request, windows::StopTunParams& out) {
  return stopTunFirstSteps(request, Platform::Windows, out);
}

// AddRoutesParams is shared by both platforms, so the platform is passed in to choose the messages
// and the dialect.
std::optional<Response> prepareAddRoutes(const Request& request, Platform platform,
                                         AddRoutesParams& out) {
  const Messages& m = messagesFor(platform);
  if (auto f = decodeParams(request, platform, m.invalidAddRoutes, out)) return f;
  // Both a gateway and at least one IP are required before the dash check runs.
  if (out.Gateway.empty() || out.IPs.empty()) {
    return failure(request, std::string(m.missingAddRoutes));
  }
  return refuseOptionLike(request, m.invalidAddRoutes, out);
}

}  // namespace tarnik
