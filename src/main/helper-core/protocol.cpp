/*
 * Decodes request lines and parameter records from JSON and encodes responses. Each record is
 * described by Field entries that pair a key with a pointer into the record. fill walks the
 * object's members in order, finds the field whose key matches under case folding, and assign
 * converts the value into that member. The first type fault is returned as text, while later
 * members are still applied.
 */
#include "protocol.hpp"

#include <initializer_list>
#include <variant>

namespace tarnik {

namespace {

using Target =
    std::variant<std::string*, int64_t*, std::vector<std::string>*, std::optional<json::Value>*>;

// The Target alternative decides how assign converts the JSON value, so each member type a record
// uses needs its own alternative.
struct Field {
  std::string_view key;
  Target target;
};

// Relies on the alternative order of json::Value::Variant, from index 0 (null) to 5 (object);
// reordering that variant changes every fault text.
std::string_view kindName(const json::Value& v) {
  switch (v.v.index()) {
    case 0:
      return "null";
    case 1:
      return "bool";
    case 2:
      return "number";
    case 3:
      return "string";
    case 4:
      return "array";
    default:
      return "object";
  }
}

// Example: true under socksPort of StartTunParams gives "cannot unmarshal bool into field
// StartTunParams.socksPort of type int64".
std::string typeError(const json::Value& v, std::string_view record, std::string_view key,
                      std::string_view want) {
  std::string e = "cannot unmarshal ";
  e += kindName(v);
  e += " into field ";
  e += record;
  e += '.';
  e += key;
  e += " of type ";
  e += want;
  return e;
}

// Assigns one member; returns a type fault, if any. Null leaves texts and
// numbers as they are and clears lists and the generic value.
std::optional<std::string> assign(const json::Value& v, const Field& f, std::string_view record) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.isNull()) return std::nullopt;
    if (auto* t = v.text()) {
      **s = *t;
      return std::nullopt;
    }
    return typeError(v, record, f.key, "string");
  }
  if (auto* n = std::get_if<int64_t*>(&f.target)) {
    if (v.isNull()) return std::nullopt;
    if (auto* num = v.number()) {
      // parseInteger accepts only an optional '-' and digits within int64, so 8080 is stored while
      // 8080.0, 1e3 or 9223372036854775808 produce the fault below, which quotes the literal
      // instead of the kind.
      if (auto parsed = json::parseInteger(num->literal)) {
        **n = *parsed;
        return std::nullopt;
      }
      return "cannot unmarshal number " + num->literal + " into field " + std::string(record) +
             "." + std::string(f.key) + " of type int64";
    }
    return typeError(v, record, f.key, "int64");
  }
  // The list is cleared before anything else, so a member given twice keeps only the later array,
  // and null or a non-array leaves it empty.
  if (auto* list = std::get_if<std::vector<std::string>*>(&f.target)) {
    (*list)->clear();
    if (v.isNull()) return std::nullopt;
    auto* arr = v.array();
    if (!arr) return typeError(v, record, f.key, "[]string");
    std::optional<std::string> fault;
    for (const auto& item : *arr) {
      if (auto* t = item.text()) {
        (*list)->push_back(*t);
      } else {
        (*list)->emplace_back();
        // A non-string item still takes a slot as an empty text so positions line up: ["a", 5,
        // null] gives {"a", "", ""} and one fault for the 5; null items raise none.
        if (!item.isNull() && !fault) fault = typeError(item, record, f.key, "string");
      }
    }
    return fault;
  }
  // Only the generic alternative is left, so std::get cannot throw here; any non-null kind is
  // stored whole, nested arrays and objects included.
  auto* generic = std::get<std::optional<json::Value>*>(f.target);
  if (v.isNull()) {
    generic->reset();
  } else {
    *generic = v;
  }
  return std::nullopt;
}

// Fills a record from a decoded value. Members are applied in order so the
// later of two duplicates wins; the first type fault is kept, but the rest
// is still read, so the outcome does not depend on member order.
std::optional<std::string> fill(const json::Value& v, std::string_view record,
                                std::initializer_list<Field> fields) {
  // A null document leaves the record exactly as the caller passed it, without a fault.
  if (v.isNull()) return std::nullopt;
  const json::Object* obj = v.object();
  // For example, an array where StartTunParams is expected gives "cannot unmarshal array into
  // StartTunParams".
  if (!obj) return "cannot unmarshal " + std::string(kindName(v)) + " into " + std::string(record);
  std::optional<std::string> fault;
  for (const auto& [key, value] : *obj) {
    for (const auto& f : fields) {
      // Members with no matching field are skipped without a fault; the break means each member
      // fills at most the first field whose key it matches.
      if (!json::keyMatches(key, f.key)) continue;
      auto e = assign(value, f, record);
      if (e && !fault) fault = std::move(e);
      break;
    }
  }
  return fault;
}

std::optional<std::string> parseAndFill(std::string_view text, std::string_view record,
                                        std::initializer_list<Field> fields) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error;
  return fill(*parsed.value, record, fields);
}

}  // namespace

// Does not check that id or command are present: missing ones stay empty strings, and a missing or
// null params leaves Params empty.
json::Result<Request> decodeRequest(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return json::Result<Request>::fail(parsed.error);
  Request r;
  if (auto e = fill(*parsed.value, "Request",
                    {{"id", &r.ID}, {"command", &r.Command}, {"params", &r.Params}})) {
    return json::Result<Request>::fail(*e);
  }
  // Parameters are held as a generic value whose numbers are doubles.
  if (r.Params) {
    // A parameter number that no double can hold fails the whole request, even though the other
    // members decoded.
    if (auto e = json::normalizeNumbers(*r.Params)) return json::Result<Request>::fail(*e);
  }
  return {std::move(r), {}};
}

std::optional<std::string> decodeRecord(std::string_view text, macos::StartTunParams& p) {
  return parseAndFill(text, "StartTunParams",
                      {{"tun2socksPath", &p.Tun2socksPath},
                       {"socksPort", &p.SocksPort},
                       {"tunDevice", &p.TunDevice},
                       {"tunIP", &p.TunIP},
                       {"proxyServerIP", &p.ProxyServerIP},
                       {"originalGateway", &p.OriginalGateway},
                       {"directRouteIPs", &p.DirectRouteIPs},
                       {"networkServiceName", &p.NetworkServiceName},
                       {"dnsServers", &p.DNSServers}});
}

std::optional<std::string> decodeRecord(std::string_view text, macos::StopTunParams& p) {
  return parseAndFill(text, "StopTunParams",
                      {{"tunDevice", &p.TunDevice},
                       {"tunIP", &p.TunIP},
                       {"proxyServerIP", &p.ProxyServerIP},
                       {"originalGateway", &p.OriginalGateway},
                       {"directRouteIPs", &p.DirectRouteIPs},
                       {"networkServiceName", &p.NetworkServiceName}});
}

std::optional<std::string> decodeRecord(std::string_view text, windows::StartTunParams& p) {
  return parseAndFill(text, "StartTunParams",
                      {{"tun2socksPath", &p.Tun2socksPath},
                       {"socksPort", &p.SocksPort},
                       {"tunDevice", &p.TunDevice},
                       {"tunIP", &p.TunIP},
                       {"proxyServerIP", &p.ProxyServerIP},
                       {"originalGateway", &p.OriginalGateway},
                       {"directRouteIPs", &p.DirectRouteIPs},
                       {"dnsServers", &p.DNSServers},
                       {"electronPID", &p.ElectronPID}});
}

std::optional<std::string> decodeRecord(std::string_view text, windows::StopTunParams& p) {
  return parseAndFill(text, "StopTunParams",
                      {{"tunDevice", &p.TunDevice},
                       {"tunIP", &p.TunIP},
                       {"proxyServerIP", &p.ProxyServerIP},
                       {"originalGateway", &p.OriginalGateway},
                       {"directRouteIPs", &p.DirectRouteIPs}});
}

std::optional<std::string> decodeRecord(std::string_view text, AddRoutesParams& p) {
  return parseAndFill(text, "AddRoutesParams", {{"ips", &p.IPs}, {"gateway", &p.Gateway}});
}

// Members are written in the order id, success, data, error; data appears only when set and error
// only when non-empty, e.g. {"id":"7","success":true,"data":"ok"}.
std::string encodeResponse(const Response& r, Platform platform) {
  json::Dialect d = dialectOf(platform);
  std::string out = "{\"id\":";
  json::appendString(out, r.ID, d);
  out += r.Success ? ",\"success\":true" : ",\"success\":false";
  if (r.Data) {
    out += ",\"data\":";
    out += json::encode(*r.Data, d);
  }
  if (!r.Error.empty()) {
    out += ",\"error\":";
    json::appendString(out, r.Error, d);
  }
  out += '}';
  return out;
}

json::Value textValue(std::string s) {
  return json::Value{std::move(s)};
}

// std::to_string gives the exact decimal literal, so integerObject("pid", -3) encodes as
// {"pid":-3} with no trip through a double.
json::Value integerObject(std::string_view key, int64_t n) {
  json::Object obj;
  obj.emplace_back(std::string(key), json::Value{json::Number{std::to_string(n)}});
  return json::Value{std::move(obj)};
}

}  // namespace tarnik
