// STUN binding messages, the only STUN the tunnels speak: the request that
// asks a public server for our address, the success response that carries it
// (XOR-MAPPED-ADDRESS), and the test that tells a STUN datagram from a tunnel
// packet on a shared socket. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol::stun {

inline constexpr std::uint32_t magic_cookie = 0x2112A442;
inline constexpr std::size_t header_bytes = 20;

using TxId = ByteArray<12>;

struct Ipv4Endpoint {
  ByteArray<4> addr{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// Flow label and scope are always 0.
struct Ipv6Endpoint {
  ByteArray<16> addr{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv6Endpoint&, const Ipv6Endpoint&) = default;
};

using Endpoint = std::variant<Ipv4Endpoint, Ipv6Endpoint>;

// "192.0.2.1:32853" or "[2001:db8::1]:32853".
std::string to_string(const Endpoint& ep);

struct BindingResponse {
  // Not compared here; the caller matches it against its pending requests.
  TxId txid{};
  Endpoint mapped;
  friend bool operator==(const BindingResponse&, const BindingResponse&) = default;
};

// The 20-byte Binding Request: type 0x0001, length 0, cookie, `txid`.
ByteArray<header_bytes> encode_binding_request(const TxId& txid);

// The transaction id and mapped address of a Binding Success Response, or
// nothing when the datagram is anything else or malformed. Only the first
// usable XOR-MAPPED-ADDRESS counts; every other attribute is skipped.
std::optional<BindingResponse> parse_binding_response(ByteView datagram);

// At least a header, the cookie at bytes 4..7 and the two top bits of the
// first byte clear.
bool is_stun(ByteView datagram);

}  // namespace tosk_protocol::stun
