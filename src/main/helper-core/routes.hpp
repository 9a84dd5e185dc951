// Direct addresses bypass the tunnel with a host route each and, for IPv4, a
// route for the /24 around them, each /24 once per expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnik {

// "a.b.c.0/24" for an IPv4 address (or its IPv4-mapped IPv6 form), else empty.
std::string ipTo24(std::string_view address);

struct RouteStep {
  enum class Kind { Host, Subnet } kind;
  std::string target;  // the address unchanged, or the subnet key

  bool operator==(const RouteStep&) const = default;
};

std::vector<RouteStep> expandDirectRoutes(const std::vector<std::string>& addresses);

}  // namespace tarnik
