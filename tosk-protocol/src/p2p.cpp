/*
 * Encodes and decodes peer datagrams. Each starts with a version byte, a type byte and an 8-byte
 * big-endian connection id. Then comes the body: a handshake step plus payload, a data sequence
 * number plus payload, or an acked number; punch and close carry nothing. Decoding rejects short
 * input, a wrong version and unknown types, and the payload takes every remaining byte.
 */
#include "tosk_protocol/p2p.h"

namespace tosk_protocol::p2p {

namespace {

// Writes the most significant byte first; for example, 0x0102 becomes 00 00 00 00 00 00 01 02.
void put_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Appends to `out` without clearing it, so several packets can be built into one buffer.
void Packet::encode_into(Bytes& out) const {
  std::visit(
      [&](const auto& b) {
        using B = std::remove_cvref_t<decltype(b)>;
        out.push_back(packet_version);
        out.push_back(B::type);
        put_be64(out, conn_id);
        if constexpr (std::is_same_v<B, Handshake>) {
          out.push_back(b.step);
          out.insert(out.end(), b.payload.begin(), b.payload.end());
        } else if constexpr (std::is_same_v<B, Data>) {
          put_be64(out, b.seq);
          out.insert(out.end(), b.payload.begin(), b.payload.end());
        } else if constexpr (std::is_same_v<B, Ack>) {
          put_be64(out, b.acked);
        }
      },
      body);
}

Bytes Packet::encode() const {
  Bytes out;
  encode_into(out);
  return out;
}

// The connection id is read at offset 2, right after the version and type bytes. Bytes after an
// ack number, and any bytes after a punch or close header, are ignored.
std::optional<Packet> Packet::decode(ByteView d) {
  if (d.size() < packet_header_bytes || d[0] != packet_version) return std::nullopt;
  Packet p;
  p.conn_id = be64(&d[2]);
  const ByteView rest = d.subspan(packet_header_bytes);
  switch (d[1]) {
    case Handshake::type:
      if (rest.size() < 1) return std::nullopt;
      p.body = Handshake{.step = rest[0], .payload = Bytes(rest.begin() + 1, rest.end())};
      return p;
    case Data::type:
      if (rest.size() < 8) return std::nullopt;
      p.body = Data{.seq = be64(rest.data()), .payload = Bytes(rest.begin() + 8, rest.end())};
      return p;
    case Ack::type:
      if (rest.size() < 8) return std::nullopt;
      p.body = Ack{.acked = be64(rest.data())};
      return p;
    case Punch::type: p.body = Punch{}; return p;
    case Close::type: p.body = Close{}; return p;
    default: return std::nullopt;
  }
}

}  // namespace tosk_protocol::p2p
