/*
 * Handles just enough STUN to learn a mapped address. encode_binding_request builds a Binding
 * Request with a header and no attributes. is_stun recognises STUN packets by the top bits of the
 * first byte and the magic cookie. parse_binding_response walks the attributes of a Binding
 * Success response and returns at the first usable XOR-MAPPED-ADDRESS.
 */
#include "tosk_protocol/stun.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace tosk_protocol::stun {

namespace {

constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_success = 0x0101;
constexpr std::uint16_t xor_mapped_address = 0x0020;
constexpr std::uint8_t family_ipv4 = 0x01;
constexpr std::uint8_t family_ipv6 = 0x02;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

constexpr ByteArray<4> cookie_bytes = {0x21, 0x12, 0xA4, 0x42};

// `value` is the attribute's value, at least 4 bytes. Nothing when its family
// or length is not usable, so the caller skips it like any unknown attribute.
std::optional<Endpoint> read_xor_mapped(ByteView value, ByteView header) {
  const std::uint8_t family = value[1];
  const auto port = static_cast<std::uint16_t>(be16(&value[2]) ^ (magic_cookie >> 16));
  if (family == family_ipv4 && value.size() >= 8) {
    Ipv4Endpoint ep{.port = port};
    for (std::size_t i = 0; i < 4; ++i) ep.addr[i] = value[4 + i] ^ cookie_bytes[i];
    return ep;
  }
  if (family == family_ipv6 && value.size() >= 20) {
    // The address is XORed with the cookie followed by the transaction id,
    // which are header bytes 4..19.
    Ipv6Endpoint ep{.port = port};
    for (std::size_t i = 0; i < 16; ++i) ep.addr[i] = value[4 + i] ^ header[4 + i];
    return ep;
  }
  return std::nullopt;
}

}  // namespace

std::string to_string(const Endpoint& ep) {
  if (const auto* v4 = std::get_if<Ipv4Endpoint>(&ep)) {
    return fmt::format("{}.{}.{}.{}:{}", v4->addr[0], v4->addr[1], v4->addr[2], v4->addr[3], v4->port);
  }
  const auto& v6 = std::get<Ipv6Endpoint>(ep);
  // Zeroed so that a failed inet_ntop leaves an empty address instead of garbage.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, v6.addr.data(), text, sizeof text);
  // IPv6 is bracketed so the port's colon cannot be read as part of the address.
  return fmt::format("[{}]:{}", text, v6.port);
}

ByteArray<header_bytes> encode_binding_request(const TxId& txid) {
  // The length field, bytes 2-3, stays zero because the request carries no attributes.
  ByteArray<header_bytes> out{};
  out[0] = binding_request >> 8;
  out[1] = binding_request & 0xff;
  std::copy(cookie_bytes.begin(), cookie_bytes.end(), out.begin() + 4);
  std::copy(txid.begin(), txid.end(), out.begin() + 8);
  return out;
}

bool is_stun(ByteView d) {
  // A first byte below 0x40 means its top two bits are zero, as in every STUN message.
  return d.size() >= header_bytes && d[0] < 0x40 && d[4] == cookie_bytes[0] && d[5] == cookie_bytes[1] &&
         d[6] == cookie_bytes[2] && d[7] == cookie_bytes[3];
}

std::optional<BindingResponse> parse_binding_response(ByteView d) {
  if (!is_stun(d) || be16(&d[0]) != binding_success) return std::nullopt;
  const std::size_t len = be16(&d[2]);
  // Fewer than 4 attribute bytes cannot hold any attribute; bytes past the stated length are
  // ignored.
  if (len < 4 || header_bytes + len > d.size()) return std::nullopt;

  BindingResponse out;
  // The transaction id is copied out but not checked; matching it to a request is up to the
  // caller.
  std::copy(d.begin() + 8, d.begin() + 20, out.txid.begin());
  const ByteView attrs = d.subspan(header_bytes, len);
  std::size_t pos = 0;
  // Each step needs a whole attribute header inside the message length.
  while (pos + 4 <= attrs.size()) {
    const std::uint16_t type = be16(&attrs[pos]);
    const std::size_t n = be16(&attrs[pos + 2]);
    // An attribute that runs past the message length rejects the whole response.
    if (pos + 4 + n > attrs.size()) return std::nullopt;
    const ByteView value = attrs.subspan(pos + 4, n);
    if (type == xor_mapped_address && n >= 4) {
      if (auto ep = read_xor_mapped(value, d.first(header_bytes))) {
        out.mapped = *ep;
        return out;
      }
    }
    // Values are padded to a multiple of 4: for n = 5, pos advances by 4 + 8 = 12.
    pos += 4 + ((n + 3) & ~std::size_t{3});
  }
  return std::nullopt;
}

}  // namespace tosk_protocol::stun
