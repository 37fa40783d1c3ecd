// Host candidates of the tunnel sockets and the order we dial in. Pure apart
// from `primary_local_ip`, which asks the system's routing (two blocking
// calls, nothing sent). Thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tosk_p2p/sock_addr.h"

namespace tosk_p2p::stun {

// May the address be offered to a peer: not unspecified, not link-local,
// loopback only with TOSK_ALLOW_LOOPBACK=1 (read at every call).
bool is_routable(const IpAddr& ip);
// 10/8, 172.16/12, 192.168/16, fc00::/7.
bool is_private(const IpAddr& ip);

// The source address the system would pick toward `target` from a socket
// bound to `bind` ("host:port" or "[v6]:port", numeric); none on any failure.
std::optional<IpAddr> primary_local_ip(std::string_view bind, std::string_view target);

// Appends (primary ip, port of `bound`) when there is a primary ip, then
// `bound` itself unless its ip is unspecified.
void push_family(std::vector<SockAddr>& out, const SockAddr& bound, const std::optional<IpAddr>& ip);

// The host candidates of the IPv4 and IPv6 sockets bound at these addresses:
// consecutive duplicates dropped, only routable ones kept.
std::vector<SockAddr> local_candidates(const std::optional<SockAddr>& v4_bound,
                                       const std::optional<SockAddr>& v6_bound);

// The private-range elements, order kept.
std::vector<SockAddr> lan_candidates(const std::vector<SockAddr>& addrs);

// Stable: private ranges first, then public IPv6, then public IPv4.
void prioritize_lan(std::vector<SockAddr>& addrs);

}  // namespace tosk_p2p::stun
