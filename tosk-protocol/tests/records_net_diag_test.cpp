/*
 * Tests the network diagnostics records. net_verdict joins an IPv6 sentence and a NAT sentence,
 * each NAT class has a text, and the response record has JSON and binary forms.
 */
#include "tosk_protocol/records_net_diag.h"

#include <gtest/gtest.h>

namespace tosk_protocol {
namespace {

// The verdict is the IPv6 sentence, a space, then a NAT sentence. Only the symmetric class changes
// its NAT sentence with IPv6, either saying IPv6 peers stay reachable or warning that direct P2P
// will fail against most peers.
TEST(NetDiag, VerdictSentences) {
  const std::string v6 = "IPv6 is available \u2014 direct P2P with other IPv6 peers needs no NAT traversal.";
  const std::string no6 = "No usable IPv6; relying on IPv4 hole punching.";
  struct Case {
    bool ipv6;
    NatClass nat;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {false, NatClass::open, no6 + " No IPv4 NAT detected \u2014 directly reachable."},
      {true, NatClass::open, v6 + " No IPv4 NAT detected \u2014 directly reachable."},
      {false, NatClass::cone, no6 + " IPv4 NAT is endpoint-independent (cone) \u2014 hole-punchable."},
      {true, NatClass::cone, v6 + " IPv4 NAT is endpoint-independent (cone) \u2014 hole-punchable."},
      {true, NatClass::symmetric,
       v6 + " IPv4 NAT is symmetric (CGNAT-like) \u2014 direct P2P works with other IPv6 peers; "
            "IPv4-only peers may be unreachable."},
      {false, NatClass::symmetric,
       no6 + " IPv4 NAT is symmetric (CGNAT-like) with no IPv6 \u2014 direct P2P will fail against "
             "most peers. Enable IPv6 on your network for best results."},
      {false, NatClass::unknown,
       no6 + " IPv4 NAT type undetermined (STUN disabled or too few responses)."},
      {true, NatClass::unknown,
       v6 + " IPv4 NAT type undetermined (STUN disabled or too few responses)."},
  };
  // Each of the four NAT classes is tried with and without IPv6, eight cases in all.
  for (const auto& c : cases) EXPECT_EQ(net_verdict(c.ipv6, c.nat), c.verdict);
  // The dash is U+2014 in UTF-8.
  EXPECT_NE(net_verdict(false, NatClass::open).find("\xE2\x80\x94"), std::string::npos);
}

// Each NAT class maps to a one-word lowercase text.
TEST(NetDiag, NatTexts) {
  EXPECT_EQ(text(NatClass::open), "open");
  EXPECT_EQ(text(NatClass::cone), "cone");
  EXPECT_EQ(text(NatClass::symmetric), "symmetric");
  EXPECT_EQ(text(NatClass::unknown), "unknown");
}

// to_json_text writes members in declaration order and keeps empty lists as [], while dump_json of
// the value lists keys alphabetically; the binary form decodes back to an equal record.
TEST(NetDiag, MemberOrders) {
  NetDiagResponse d{.udp_v4 = "203.0.113.5:40000",
                    .udp_v6 = "[2001:db8::1]:40000",
                    .local_candidates = {"10.0.0.2:40000"},
                    .lan_candidates = {},
                    .reflexive_candidates = {"198.51.100.1:1"},
                    .ipv6_reachable = true,
                    .nat = "open",
                    .verdict = "v"};
  EXPECT_EQ(to_json_text(d),
            R"({"udp_v4":"203.0.113.5:40000","udp_v6":"[2001:db8::1]:40000","local_candidates":["10.0.0.2:40000"],"lan_candidates":[],"reflexive_candidates":["198.51.100.1:1"],"ipv6_reachable":true,"nat":"open","verdict":"v"})");
  EXPECT_EQ(dump_json(*to_json_value(d)),
            R"({"ipv6_reachable":true,"lan_candidates":[],"local_candidates":["10.0.0.2:40000"],"nat":"open","reflexive_candidates":["198.51.100.1:1"],"udp_v4":"203.0.113.5:40000","udp_v6":"[2001:db8::1]:40000","verdict":"v"})");
  EXPECT_EQ(decode<NetDiagResponse>(encode(d)), d);
}

}  // namespace
}  // namespace tosk_protocol
