// The tunnel packet header: version, type, connection id, then the type's
// fields, all numbers big-endian. Parsing checks the exact minimum length of
// each type before reading a field. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol::p2p {

inline constexpr std::uint8_t packet_version = 1;
inline constexpr std::size_t packet_header_bytes = 10;

// A handshake message of the given step.
struct Handshake {
  static constexpr std::uint8_t type = 1;
  std::uint8_t step = 0;
  Bytes payload;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};

// Encrypted data with its sequence number.
struct Data {
  static constexpr std::uint8_t type = 2;
  std::uint64_t seq = 0;
  Bytes payload;
  friend bool operator==(const Data&, const Data&) = default;
};

// The connection layer's acknowledgement number.
struct Ack {
  static constexpr std::uint8_t type = 3;
  std::uint64_t acked = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// Opens a NAT mapping; carries nothing.
struct Punch {
  static constexpr std::uint8_t type = 4;
  friend bool operator==(const Punch&, const Punch&) = default;
};

struct Close {
  static constexpr std::uint8_t type = 5;
  friend bool operator==(const Close&, const Close&) = default;
};

struct Packet {
  std::uint64_t conn_id = 0;
  std::variant<Handshake, Data, Ack, Punch, Close> body;

  // Appends the datagram: 11 + payload (Handshake), 18 + payload (Data),
  // 18 (Ack) or 10 bytes (Punch, Close).
  void encode_into(Bytes& out) const;
  Bytes encode() const;

  // Nothing for a short datagram, another version or an unknown type.
  // Payloads are copied; bytes after the fixed fields of Ack, Punch and
  // Close are ignored.
  static std::optional<Packet> decode(ByteView datagram);

  friend bool operator==(const Packet&, const Packet&) = default;
};

}  // namespace tosk_protocol::p2p
