/*
 * Tests the packet codec of the peer-to-peer transport. Each packet is a version byte (01), a type
 * byte (01 handshake through 05 close), the connection id as eight big-endian bytes, and then a
 * type-specific body. The tables encode each packet, compare the hex and decode it back, and a
 * decode table checks which short or bad inputs yield nullopt.
 */
#include "tosk_protocol/p2p.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::p2p {
namespace {

using tosk_protocol::testing::from_hex;

// Eight distinct bytes, so the hex shows that the id is written most significant byte first.
constexpr std::uint64_t cid = 0x0102030405060708;
constexpr std::string_view cid_hex = "0102030405060708";

// Ack 258 encodes as 0000000000000102 because 258 = 0x102 in an eight-byte big-endian field; Punch
// and Close carry no body at all.
TEST(Packet, EncodeTable) {
  struct Case {
    Packet packet;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{cid, Handshake{.step = 2, .payload = {0xaa, 0xbb}}}, "0101" + std::string(cid_hex) + "02aabb"},
      {{cid, Handshake{.step = 1}}, "0101" + std::string(cid_hex) + "01"},
      {{cid, Data{.seq = 0x1122334455667788, .payload = {0x01}}},
       "0102" + std::string(cid_hex) + "112233445566778801"},
      {{cid, Data{.seq = 1}}, "0102" + std::string(cid_hex) + "0000000000000001"},
      {{cid, Ack{.acked = 258}}, "0103" + std::string(cid_hex) + "0000000000000102"},
      {{cid, Punch{}}, "0104" + std::string(cid_hex)},
      {{~std::uint64_t{0}, Close{}}, "0105ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = c.packet.encode();
    EXPECT_EQ(hex::encode(bytes), c.want);
    EXPECT_EQ(Packet::decode(bytes), c.packet) << c.want;
  }
  // An empty Data payload is exactly 18 bytes.
  EXPECT_EQ((Packet{cid, Data{.seq = 9}}.encode().size()), 18u);
}

// Ack, Punch and Close still decode with trailing bytes, but a Data body needs its full eight-byte
// sequence and a handshake needs at least its step byte.
TEST(Packet, DecodeTable) {
  struct Case {
    std::string hex;
    std::optional<Packet> want;
  };
  const std::vector<Case> cases = {
      {"0104" + std::string(cid_hex), Packet{cid, Punch{}}},
      {"0104" + std::string(cid_hex) + "ffff", Packet{cid, Punch{}}},  // extra bytes ignored
      {"0105" + std::string(cid_hex) + "00", Packet{cid, Close{}}},
      {"0103" + std::string(cid_hex) + "000000000000000aee", Packet{cid, Ack{.acked = 10}}},
      {"0101" + std::string(cid_hex), std::nullopt},                 // handshake needs a step
      {"0102" + std::string(cid_hex) + "00000000000000", std::nullopt},  // 17 bytes
      {"0103" + std::string(cid_hex) + "00000000000000", std::nullopt},
      {"0204" + std::string(cid_hex), std::nullopt},                 // version
      {"0106" + std::string(cid_hex), std::nullopt},                 // type
      {"0100" + std::string(cid_hex), std::nullopt},
      {"0104" + std::string(cid_hex).substr(2), std::nullopt},       // 9 bytes
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Packet::decode(from_hex(c.hex)), c.want) << c.hex;
}

// Zeroing the input after decoding must leave the payload intact, so the decoded Data owns its
// bytes.
TEST(Packet, PayloadsAreCopies) {
  Bytes d = Packet{cid, Data{.seq = 3, .payload = {1, 2, 3}}}.encode();
  auto p = Packet::decode(d);
  ASSERT_TRUE(p);
  d.assign(d.size(), 0);
  EXPECT_EQ(std::get<Data>(p->body).payload, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tosk_protocol::p2p
