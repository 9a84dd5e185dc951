/*
 * Tests ipTo24 and expandDirectRoutes. ipTo24 reduces a strictly written IPv4 address, or an
 * IPv4-mapped IPv6 address, to its "a.b.c.0/24" network and returns "" for anything else.
 * expandDirectRoutes turns a list of addresses into route steps. A Host step is emitted for every
 * input, followed by a Subnet step the first time a /24 is seen.
 */
#include "routes.hpp"

#include <gtest/gtest.h>

namespace tarnik {
namespace {

TEST(IpTo24, KeysForEveryAddressForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.0/24"},
      {"10.0.2.3", "10.0.2.0/24"},
      {"0.0.0.0", "0.0.0.0/24"},
      {"255.255.255.255", "255.255.255.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.0/24"},
      {"::FFFF:a01:203", "10.1.2.0/24"},
      {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.0/24"},
      {"::ffff:192.168.1.5", "192.168.1.0/24"},
      // Everything below has no /24.
      {"::10.1.2.3", ""},
      {"2001:db8::1", ""},
      {"::", ""},
      {"example.com", ""},
      {"", ""},
      {" 10.1.2.3", ""},
      {"10.1.2.3 ", ""},
      {"010.1.2.3", ""},
      {"10.01.2.3", ""},
      {"10.1.2.3/32", ""},
      {"10.1.2.0/24", ""},
      {"10.1.2", ""},
      {"10.1.2.3.4", ""},
      {"256.1.2.3", ""},
      {"1000.1.2.3", ""},
      {"10..2.3", ""},
      {".10.1.2", ""},
      {"10.1.2.", ""},
      {"+10.1.2.3", ""},
      {"10.1.2.3:80", ""},
      {"::ffff:10.1.2.3%lo0", ""},
      {"10.1.2.3%lo0", ""},
      {"%10.1.2.3", ""},
      {"::ffff:10.1.2.3%", ""},
      {"::ffff:010.1.2.3", ""},
      {"1::2::3", ""},
      {"::ffff:1.2.3", ""},
      {"::ffff:00001.2.3.4", ""},
      {"0:0:0:0:0:ffff:0:0:0", ""},
      {"0:0:0:0:0:0:ffff:10.1.2.3", ""},  // IPv4 part must replace the last two groups
      {"::ffff:0a01:0203:", ""},
      {":ffff::1", ""},
      {"::ffff:10.1.2.3.", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ipTo24(in), want) << "address '" << in << "'";
}

TEST(IpTo24, MappedFormsWithAllGroupsAndEllipsis) {
  EXPECT_EQ(ipTo24("0:0:0:0:0:FFFF:0A01:0203"), "10.1.2.0/24");
  EXPECT_EQ(ipTo24("0::ffff:10.1.2.3"), "10.1.2.0/24");
  // "::" must stand for at least one zero group.
  EXPECT_EQ(ipTo24("0:0:0:0::ffff:10.1.2.3"), "10.1.2.0/24");
  // Five zeros, ffff and the two IPv4 groups already make eight groups, so "::" would stand for
  // none and the address is rejected.
  EXPECT_EQ(ipTo24("0:0:0:0:0::ffff:10.1.2.3"), "");
}

using K = RouteStep::Kind;

// Host steps keep the input text verbatim, and repeated hosts repeat their Host step. The mapped
// and plain forms of 10.1.2.x share one Subnet step. Inputs with no /24 get only a Host step.
TEST(ExpandDirectRoutes, OrderAndSubnetDeduplication) {
  struct Case {
    std::vector<std::string> in;
    std::vector<RouteStep> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"10.1.2.3", "10.1.2.200", "192.168.0.1"},
       {{K::Host, "10.1.2.3"},
        {K::Subnet, "10.1.2.0/24"},
        {K::Host, "10.1.2.200"},
        {K::Host, "192.168.0.1"},
        {K::Subnet, "192.168.0.0/24"}}},
      {{"10.1.2.3", "10.1.2.3"},
       {{K::Host, "10.1.2.3"}, {K::Subnet, "10.1.2.0/24"}, {K::Host, "10.1.2.3"}}},
      {{"2001:db8::1", "vpn.example"}, {{K::Host, "2001:db8::1"}, {K::Host, "vpn.example"}}},
      {{"::ffff:192.168.1.5"}, {{K::Host, "::ffff:192.168.1.5"}, {K::Subnet, "192.168.1.0/24"}}},
      {{"10.1.2.0/24", " 10.1.2.3"}, {{K::Host, "10.1.2.0/24"}, {K::Host, " 10.1.2.3"}}},
      // The mapped form and the plain form share one subnet.
      {{"::ffff:10.1.2.3", "10.1.2.9"},
       {{K::Host, "::ffff:10.1.2.3"}, {K::Subnet, "10.1.2.0/24"}, {K::Host, "10.1.2.9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(expandDirectRoutes(c.in), c.want);
}

}  // namespace
}  // namespace tarnik
