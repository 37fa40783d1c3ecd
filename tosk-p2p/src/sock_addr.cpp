/*
 * Converts IpAddr and SockAddr to and from text with inet_ntop and inet_pton, and hashes SockAddr.
 * An IPv4 address uses the first 4 of `bytes` and an IPv6 address all 16, selected by `v6`. The
 * text form is host:port, with an IPv6 host in brackets.
 */
#include "tosk_p2p/sock_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tosk_p2p {

bool IpAddr::is_unspecified() const {
  // Only the bytes that belong to the family are checked.
  const std::size_t n = v6 ? 16 : 4;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // The result of inet_ntop is ignored. The zeroed buffer makes a failure yield an empty string.
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // Overlong text is rejected before the copy, so buf always stays NUL-terminated.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IpAddr ip;
  // IPv4 is tried first. "::1" fails that and is then parsed as IPv6.
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string SockAddr::to_string() const {
  const std::string host = ip.to_string();
  return (ip.v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
  // Splits at the last colon, so "[::1]:80" yields the host "[::1]" and the port "80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty())
    return std::nullopt;
  auto ip = IpAddr::parse(host);
  // IPv6 requires brackets and IPv4 forbids them: "::1:80" parses "::1" as IPv6 without brackets
  // and is rejected.
  if (!ip || ip->v6 != bracketed) return std::nullopt;
  SockAddr a;
  a.ip = *ip;
  a.port = static_cast<std::uint16_t>(port);
  return a;
}

std::size_t SockAddrHash::operator()(const SockAddr& a) const {
  std::size_t h = a.ip.v6 ? 0x9e3779b97f4a7c15ull : 0;
  // All 16 bytes are mixed in, including the ones IPv4 does not use.
  for (auto b : a.ip.bytes) h = h * 131 + b;
  return h ^ (std::size_t{a.port} << 16) ^ a.scope_id ^ (std::size_t{a.flowinfo} << 32);
}

}  // namespace tosk_p2p
