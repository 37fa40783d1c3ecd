// A UDP socket address without Asio: IPv4 or IPv6 (with flow info and scope
// id), and its port. What candidates, STUN answers and peers are made of.
// Plain values; thread-safe to copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tosk_p2p {

struct IpAddr {
  bool v6 = false;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
  }
  bool is_unspecified() const;
  // "192.0.2.1" or "2001:db8::1".
  std::string to_string() const;
  // Exactly one IPv4 or IPv6 literal (no brackets, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SockAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  // IPv6 only; part of equality, as two scopes are two addresses.
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  bool v6() const { return ip.v6; }
  // "192.0.2.1:4000" or "[2001:db8::1]:4000".
  std::string to_string() const;
  // The forms above; "host:port" with an IPv4 literal or "[v6]:port".
  static std::optional<SockAddr> parse(std::string_view text);
  friend bool operator==(const SockAddr&, const SockAddr&) = default;
};

struct SockAddrHash {
  std::size_t operator()(const SockAddr& a) const;
};

}  // namespace tosk_p2p
