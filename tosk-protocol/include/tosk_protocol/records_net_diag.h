// The network diagnosis for direct peer-to-peer tunnels, and the plain
// language verdict built from it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

// The IPv4 NAT class; only its text travels.
enum class NatClass : std::uint8_t { open, cone, symmetric, unknown };
std::string_view text(NatClass n);

struct NetDiagResponse {
  std::optional<std::string> udp_v4;  // "203.0.113.5:40000"
  std::optional<std::string> udp_v6;  // "[2001:db8::1]:40000"
  std::vector<std::string> local_candidates;
  std::vector<std::string> lan_candidates;
  std::vector<std::string> reflexive_candidates;
  bool ipv6_reachable = false;
  std::string nat;      // "open", "cone", "symmetric" or "unknown"
  std::string verdict;  // see `net_verdict`

  static constexpr auto fields() {
    return std::tuple{Field{"udp_v4", &NetDiagResponse::udp_v4},
                      Field{"udp_v6", &NetDiagResponse::udp_v6},
                      Field{"local_candidates", &NetDiagResponse::local_candidates},
                      Field{"lan_candidates", &NetDiagResponse::lan_candidates},
                      Field{"reflexive_candidates", &NetDiagResponse::reflexive_candidates},
                      Field{"ipv6_reachable", &NetDiagResponse::ipv6_reachable},
                      Field{"nat", &NetDiagResponse::nat},
                      Field{"verdict", &NetDiagResponse::verdict}};
  }
  friend bool operator==(const NetDiagResponse&, const NetDiagResponse&) = default;
};

// The IPv6 sentence, one space, then the NAT sentence.
std::string net_verdict(bool ipv6_reachable, NatClass nat);

}  // namespace tosk_protocol
