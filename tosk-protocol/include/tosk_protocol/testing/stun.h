// A STUN server's half for tests: the Binding Success Response a server
// sends back, built by hand so parsing is checked against independent bytes.
#pragma once

#include <cstdint>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/stun.h"

namespace tosk_protocol::testing {

// A Binding Success Response carrying `mapped` (IPv4) as XOR-MAPPED-ADDRESS.
inline Bytes binding_response(const stun::TxId& id, const stun::Ipv4Endpoint& mapped) {
  Bytes b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  const std::uint16_t xport = mapped.port ^ 0x2112;
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, std::uint8_t(xport >> 8), std::uint8_t(xport & 0xff)});
  for (int i = 0; i < 4; ++i) b.push_back(mapped.addr[i] ^ cookie[i]);
  return b;
}

}  // namespace tosk_protocol::testing
