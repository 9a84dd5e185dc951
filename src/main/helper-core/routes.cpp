/*
 * Parses textual IPv4 and IPv6 addresses into 16 bytes, holding IPv4 as IPv4-mapped IPv6
 * (::ffff:a.b.c.d). parseAddress picks the parser, ipTo24 accepts only mapped IPv4 without a zone,
 * and expandDirectRoutes turns an address list into host and subnet steps.
 */
#include "routes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>

namespace tarnik {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

struct Parsed {
  Bytes16 ip{};
  bool zoned = false;
};

// Dotted quad, strictly: four fields of 1-3 digits, 0-255, no leading zeros.
bool parseIPv4Fields(std::string_view s, uint8_t* out) {
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A zero may not be followed by another digit, so "0" passes but "01" and "00" fail;
      // together with the 255 cap this also limits a field to three digits.
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Parsed> parseIPv6(std::string_view s) {
  Parsed out;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return std::nullopt;  // empty zone
    out.zoned = true;
    s = s.substr(0, pct);
  }
  Bytes16& ip = out.ip;
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return std::nullopt;  // a group holds at most four digits
      acc = (acc << 4) + static_cast<uint32_t>(h);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // An embedded IPv4 part replaces the last two groups.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      if (!parseIPv4Fields(s, &ip[static_cast<std::size_t>(i)])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  // Groups after the "::" move to the end and the gap is zeroed: for "1::2", i is 4 and ellipsis
  // is 2, so bytes 2-3 move to 14-15 and bytes 2-13 become zero.
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<std::size_t>(j + n)] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

std::optional<Parsed> parseAddress(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      Parsed out;
      out.ip[10] = out.ip[11] = 0xFF;
      if (!parseIPv4Fields(s, &out.ip[12])) return std::nullopt;
      return out;
    }
    if (c == ':') return parseIPv6(s);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string ipTo24(std::string_view address) {
  auto parsed = parseAddress(address);
  if (!parsed || parsed->zoned) return {};
  const Bytes16& ip = parsed->ip;
  for (int k = 0; k < 10; ++k)
    if (ip[static_cast<std::size_t>(k)] != 0) return {};
  if (ip[10] != 0xFF || ip[11] != 0xFF) return {};
  return std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) +
         ".0/24";
}

std::vector<RouteStep> expandDirectRoutes(const std::vector<std::string>& addresses) {
  std::vector<RouteStep> steps;
  std::set<std::string> seen;
  for (const auto& address : addresses) {
    steps.push_back({RouteStep::Kind::Host, address});
    std::string key = ipTo24(address);
    if (!key.empty() && seen.insert(key).second) {
      steps.push_back({RouteStep::Kind::Subnet, std::move(key)});
    }
  }
  return steps;
}

}  // namespace tarnik
