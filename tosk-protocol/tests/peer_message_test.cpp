/*
 * Tests the peer message codec: a one-byte variant index (0 to 18), then the variant's fields.
 * Integers are base-128 varints with the low group first, strings and lists carry a varint count,
 * options a 00/01 tag, and hashes, keys and signatures are written raw. One table of cases, at
 * least one per variant, drives the round-trip, truncation and room-scope tests; a second table
 * fixes the error each malformed input must give.
 */
#include "tosk_protocol/peer/message.h"

#include <gtest/gtest.h>

#include <set>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_protocol::peer {
namespace {

using tosk_protocol::testing::from_hex;
using tosk_protocol::testing::rep;
using tosk_protocol::testing::hash_of;

// Returns N copies of b, for keys, parents and transfer ids whose exact values don't matter.
template <std::size_t N>
ByteArray<N> filled(std::uint8_t b) {
  ByteArray<N> a;
  a.fill(b);
  return a;
}
const TransferId tid = filled<16>(0x33);
const std::string tid_hex = rep("33", 16);

RoomEvent message_event() {
  RoomEvent e;
  e.room = hash_of(0x07);
  e.parents = {filled<32>(0x08)};
  e.ts = 5;
  e.sender_sign_key = filled<32>(0x09);
  e.sender_nick = "bob";
  e.kind = room_event_kind::Message{"hi"};
  e.sig.bytes.fill(0x0a);
  return e;
}
// Layout: 16-byte room, parent count 01 and one 32-byte parent, ts 05, 32-byte sender key, nick
// "bob" as length 03 plus its bytes, kind tag 02 (Message) with text "hi", then the 64-byte
// signature.
const std::string message_event_hex =
    rep("07", 16) + "01" + rep("08", 32) + "05" + rep("09", 32) + "03626f62" + "02" "026869" + rep("0a", 64);

RoomEvent left_event() {
  RoomEvent e;
  e.room = hash_of(0x07);
  e.sender_sign_key = filled<32>(0x09);
  e.kind = room_event_kind::Left{};
  e.sig.bytes.fill(0x0c);
  return e;
}
// No parents, ts 0 and an empty nick are each a single 00 byte, and kind tag 03 (Left) has no
// body.
const std::string left_event_hex = rep("07", 16) + "00" "00" + rep("09", 32) + "00" "03" + rep("0c", 64);

// scope is the room hash that scope_room must report for this message, or nullopt for kinds not
// tied to a room.
struct MessageCase {
  std::string_view name;  // the variant's wire name
  std::size_t index;
  PeerMessage msg;
  std::string bytes;
  std::optional<RendezvousHash> scope;
};

// Varint example: 1000 is 0x3e8; its low seven bits 0x68 with the continuation bit set give e8,
// then 1000 >> 7 = 7 gives 07. The largest u64 takes ten bytes, ending in 01.
std::vector<MessageCase> message_cases() {
  using namespace msg;
  return {
      {"Chat", 0, Chat{wire_room::Dm{}, "hi", 1000, 5}, "00" "00" "026869" "e807" "05", {}},
      {"Chat", 0, Chat{wire_room::Lobby{3}, "", 0, 0}, "00" "0106" "00" "00" "00", {}},
      {"Chat", 0, Chat{wire_room::Private{hash_of(0x44)}, "x", 1, ~std::uint64_t{0}},
       "00" "02" + rep("44", 16) + "0178" "01" "ffffffffffffffffff01", {}},
      {"Typing", 1, Typing{}, "01", {}},
      {"Ack", 2, Ack{300}, "02" "ac02", {}},
      {"Quit", 3, Quit{}, "03", {}},
      {"Heartbeat", 4, Heartbeat{hash_of(0x01), 1000}, "04" + rep("01", 16) + "e807", hash_of(0x01)},
      {"Destroyed", 5, Destroyed{hash_of(0x02)}, "05" + rep("02", 16), hash_of(0x02)},
      {"PeerHint", 6, PeerHint{filled<32>(0x55), {"1.2.3.4:5"}},
       "06" + rep("55", 32) + "01" "09312e322e332e343a35", {}},
      {"FileOffer", 7, FileOffer{tid, "a.txt", 10, filled<32>(0x66)},
       "07" + tid_hex + "05612e747874" "0a" + rep("66", 32), {}},
      {"FileAccept", 8, FileAccept{tid, 128}, "08" + tid_hex + "8001", {}},
      {"FileReject", 9, FileReject{tid, "declined"}, "09" + tid_hex + "086465636c696e6564", {}},
      {"FileChunk", 10, FileChunk{tid, 0, {1, 2, 3}}, "0a" + tid_hex + "00" "03010203", {}},
      {"FileAck", 11, FileAck{tid, 3}, "0b" + tid_hex + "03", {}},
      {"FileDone", 12, FileDone{tid}, "0c" + tid_hex, {}},
      {"FileCancel", 13, FileCancel{tid}, "0d" + tid_hex, {}},
      {"RoomEvent", 14, RoomEventMsg{message_event()}, "0e" + message_event_hex, hash_of(0x07)},
      {"RoomHeads", 15, RoomHeads{hash_of(0x07), {filled<32>(0x08), filled<32>(0x0b)}},
       "0f" + rep("07", 16) + "02" + rep("08", 32) + rep("0b", 32), hash_of(0x07)},
      {"RoomWant", 16, RoomWant{hash_of(0x07), {filled<32>(0x08)}, {}},
       "10" + rep("07", 16) + "01" + rep("08", 32) + "00", hash_of(0x07)},
      {"RoomEvents", 17, RoomEvents{hash_of(0x06), {message_event(), left_event()}},
       "11" + rep("06", 16) + "02" + message_event_hex + left_event_hex, hash_of(0x06)},
      {"RoomInvite", 18, RoomInvite{hash_of(0x0d), ChatMode::Chat, "bob", std::nullopt},
       "12" + rep("0d", 16) + "00" "03626f62" "00", {}},
      {"RoomInvite", 18, RoomInvite{hash_of(0x0d), ChatMode::Chat, "bob", "den"},
       "12" + rep("0d", 16) + "00" "03626f62" "01" "0364656e", {}},
  };
}

// The index set reaching 19 distinct values shows that each variant from 0 to 18 appears in the
// table.
TEST(PeerMessage, EveryVariantEncodesExactlyAndRoundTrips) {
  std::set<std::size_t> indexes;
  for (const auto& c : message_cases()) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.msg.index(), c.index);
    EXPECT_EQ(c.msg.wire_name(), c.name);
    indexes.insert(c.index);

    const Bytes bytes = encode(c.msg);
    EXPECT_EQ(hex::encode(bytes), c.bytes);
    Reader r(bytes);
    auto back = Codec<PeerMessage>::decode(r);
    ASSERT_TRUE(back.has_value()) << display(back.error());
    EXPECT_EQ(*back, c.msg);
    // Nothing may be left over, so decoding consumes exactly what encoding wrote.
    EXPECT_EQ(r.remaining(), 0u);
  }
  EXPECT_EQ(indexes.size(), 19u);
}

// Each proper prefix, the empty one included, must fail with unexpected_end rather than decode as
// something shorter or report some other error.
TEST(PeerMessage, EveryTruncationFails) {
  for (const auto& c : message_cases()) {
    const Bytes bytes = from_hex(c.bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(decode<PeerMessage>(ByteView(bytes).first(n)), std::unexpected(DecodeErrc::unexpected_end))
          << c.name << " cut at " << n;
    }
  }
}

// Index 19 (hex 13) is one past the last variant. An option tag other than 00 or 01 is bad_option.
// A ten-byte varint whose last byte is above 01 overflows 64 bits. Counts or lengths larger than
// the input give unexpected_end.
TEST(PeerMessage, Refusals) {
  struct Case {
    std::string_view what;
    std::string bytes;
    DecodeErrc want;
  };
  const std::vector<Case> cases = {
      {"variant index 19", "13", DecodeErrc::invalid_value},
      {"wire room 3", "00" "03" "00" "00" "00", DecodeErrc::invalid_value},
      {"invite mode 1", "12" + rep("0d", 16) + "01" "00" "00", DecodeErrc::invalid_value},
      {"invite name tag 2", "12" + rep("0d", 16) + "00" "00" "02", DecodeErrc::bad_option},
      {"room event kind 5", "0e" + rep("07", 16) + "00" "00" + rep("09", 32) + "00" "05" + rep("0c", 64),
       DecodeErrc::invalid_value},
      {"chat text not utf-8", "00" "00" "01ff" "00" "00", DecodeErrc::bad_utf8},
      {"ack past 64 bits", "02" "ffffffffffffffffff02", DecodeErrc::bad_varint},
      {"chunk longer than input", "0a" + tid_hex + "00" "ff01" "0102", DecodeErrc::unexpected_end},
      {"head count beyond input", "0f" + rep("07", 16) + "ffffffffffffffffff01", DecodeErrc::unexpected_end},
      {"endpoint count beyond input", "06" + rep("55", 32) + "05" "00" "00", DecodeErrc::unexpected_end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<PeerMessage>(from_hex(c.bytes)), std::unexpected(c.want)) << c.what;
  }
}

// Heartbeat, Destroyed and the four room-sync kinds report their room; RoomInvite carries a room
// hash but reports none.
TEST(PeerMessage, ScopeRoomFollowsTheRoomScopedKinds) {
  for (const auto& c : message_cases()) EXPECT_EQ(c.msg.scope_room(), c.scope) << c.bytes;
}

// A 256 KiB chunk at offset 2^30 checks that large lengths and offsets survive a round trip.
TEST(PeerMessage, LargeChunkRoundTrips) {
  Bytes data(256 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const PeerMessage m = msg::FileChunk{tid, 1u << 30, data};
  EXPECT_EQ(decode<PeerMessage>(encode(m)), m);
}

}  // namespace
}  // namespace tosk_protocol::peer
