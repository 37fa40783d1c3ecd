/*
 * Works out this host's own tunnel candidates and orders candidate lists. For each bound family, a
 * connected but silent UDP socket asks the routing table which source address reaches the public
 * internet; that address is paired with the bound socket's port, the bound address is added when
 * specific, and unroutable results are dropped. Private-range addresses make up the LAN candidates
 * and are put first by `prioritize_lan`.
 */
#include "tosk_p2p/candidates.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tosk_p2p::stun {

namespace {

// Nothing is sent to these: connecting a datagram socket only asks the
// routing table which source address it would use.
constexpr std::string_view public_v4_target = "1.1.1.1:80";
constexpr std::string_view public_v6_target = "[2606:4700:4700::1111]:80";

bool loopback_allowed() {
  // Loopback candidates are kept only when this variable is exactly "1".
  const char* v = std::getenv("TOSK_ALLOW_LOOPBACK");
  return v != nullptr && std::string_view(v) == "1";
}

bool is_loopback(const IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip.bytes[15] == 1;
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// Numeric resolution of "host:port" / "[v6]:port".
bool resolve(std::string_view text, AddrInfo& out) {
  // Splitting at the last colon lets bracketed IPv6 work: "[::]:0" gives port "0" and, once the
  // brackets go, host "::".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The numeric flags rule out DNS and service lookups, so a name instead of a literal fails.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  return getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list) == 0;
}

std::optional<IpAddr> ip_of(const sockaddr_storage& ss) {
  IpAddr ip;
  if (ss.ss_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
    return ip;
  }
  if (ss.ss_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

int rank(const SockAddr& a) {
  // Ascending rank puts private addresses first, then public IPv6, then public IPv4.
  if (is_private(a.ip)) return 0;
  return a.v6() ? 1 : 2;
}

}  // namespace

bool is_routable(const IpAddr& ip) {
  if (ip.is_unspecified()) return false;
  if (is_loopback(ip)) return loopback_allowed();
  if (!ip.v6) return !(ip.bytes[0] == 169 && ip.bytes[1] == 254);
  return !(ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80);
}

bool is_private(const IpAddr& ip) {
  const auto& b = ip.bytes;
  // IPv6 unique-local fc00::/7 and the IPv4 ranges 10/8, 172.16/12 and 192.168/16.
  if (ip.v6) return (b[0] & 0xfe) == 0xfc;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::optional<IpAddr> primary_local_ip(std::string_view bind, std::string_view target) {
  AddrInfo local, remote;
  if (!resolve(bind, local) || !resolve(target, remote)) return std::nullopt;
  int fd = -1;
  // The first local result that binds is kept; if none binds there is no answer.
  for (auto* ai = local.list; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) continue;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return std::nullopt;
  bool connected = false;
  for (auto* ai = remote.list; ai && !connected; ai = ai->ai_next)
    connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  std::optional<IpAddr> out;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // After connect, getsockname reports the source address chosen for that route; a failed connect
  // or lookup gives none.
  if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) out = ip_of(ss);
  ::close(fd);
  return out;
}

void push_family(std::vector<SockAddr>& out, const SockAddr& bound, const std::optional<IpAddr>& ip) {
  if (ip) {
    SockAddr a;
    a.ip = *ip;
    // The routed IP with the socket's port is where a socket bound to the unspecified address is
    // reached.
    a.port = bound.port;
    out.push_back(a);
  }
  if (!bound.ip.is_unspecified()) out.push_back(bound);
}

std::vector<SockAddr> local_candidates(const std::optional<SockAddr>& v4_bound,
                                       const std::optional<SockAddr>& v6_bound) {
  std::vector<SockAddr> out;
  if (v4_bound) {
    auto ip = primary_local_ip("0.0.0.0:0", public_v4_target);
    if (ip && ip->v6) ip.reset();
    push_family(out, *v4_bound, ip);
  }
  if (v6_bound) {
    auto ip = primary_local_ip("[::]:0", public_v6_target);
    if (ip && !ip->v6) ip.reset();
    push_family(out, *v6_bound, ip);
  }
  // std::unique removes only adjacent repeats, such as a specific bound address equal to the
  // routed IP pushed just before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::erase_if(out, [](const SockAddr& a) { return !is_routable(a.ip); });
  return out;
}

std::vector<SockAddr> lan_candidates(const std::vector<SockAddr>& addrs) {
  std::vector<SockAddr> out;
  std::copy_if(addrs.begin(), addrs.end(), std::back_inserter(out),
               [](const SockAddr& a) { return is_private(a.ip); });
  return out;
}

void prioritize_lan(std::vector<SockAddr>& addrs) {
  // Stable, so candidates of equal rank keep their given order.
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](const SockAddr& a, const SockAddr& b) { return rank(a) < rank(b); });
}

}  // namespace tosk_p2p::stun
