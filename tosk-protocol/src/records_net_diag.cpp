/*
 * Turns reachability probe results into a one-paragraph verdict: an IPv6 sentence and a NAT
 * sentence joined by a space.
 */
#include "tosk_protocol/records_net_diag.h"

#include <array>

namespace tosk_protocol {

// The table is indexed by enumerator value, so its order must match the enum.
std::string_view text(NatClass n) {
  static constexpr std::array<std::string_view, 4> names = {"open", "cone", "symmetric",
                                                            "unknown"};
  return names[static_cast<std::size_t>(n)];
}

namespace {

std::string_view ipv6_sentence(bool ipv6) {
  return ipv6 ? "IPv6 is available \u2014 direct P2P with other IPv6 peers needs no NAT traversal."
              : "No usable IPv6; relying on IPv4 hole punching.";
}

// Only the symmetric case depends on IPv6. The unknown case, and any value outside the switch,
// fall through to the undetermined sentence.
std::string_view nat_sentence(bool ipv6, NatClass nat) {
  switch (nat) {
    case NatClass::open:
      return "No IPv4 NAT detected \u2014 directly reachable.";
    case NatClass::cone:
      return "IPv4 NAT is endpoint-independent (cone) \u2014 hole-punchable.";
    case NatClass::symmetric:
      return ipv6 ? "IPv4 NAT is symmetric (CGNAT-like) \u2014 direct P2P works with other IPv6 "
                    "peers; IPv4-only peers may be unreachable."
                  : "IPv4 NAT is symmetric (CGNAT-like) with no IPv6 \u2014 direct P2P will fail "
                    "against most peers. Enable IPv6 on your network for best results.";
    case NatClass::unknown:
      break;
  }
  return "IPv4 NAT type undetermined (STUN disabled or too few responses).";
}

}  // namespace

std::string net_verdict(bool ipv6_reachable, NatClass nat) {
  std::string out(ipv6_sentence(ipv6_reachable));
  out += ' ';
  out += nat_sentence(ipv6_reachable, nat);
  return out;
}

}  // namespace tosk_protocol
