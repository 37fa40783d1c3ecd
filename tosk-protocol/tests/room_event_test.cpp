/*
 * Checks how RoomEvent signs, names, verifies and encodes room events. Events are built with a
 * fixed-seed signer and a fixed room hash, so results repeat across runs. Tests pin the preimage
 * text layout, the order in which verify reports reasons, that the event id covers every field
 * except the signature, and the binary size and offsets.
 */
#include "tosk_protocol/room_event.h"

#include <gtest/gtest.h>

#include <functional>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

using crypto::Ed25519SigningKey;
using crypto::Secret;

// Seed bytes 1 to 32 give one deterministic key shared by all tests. The static initializer builds
// it only once.
const Ed25519SigningKey& signer() {
  static const Ed25519SigningKey k = [] {
    ByteArray<32> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return Ed25519SigningKey::from_seed(Secret<32>(std::span<const std::uint8_t, 32>(seed)));
  }();
  return k;
}

// Only the first byte varies, so ids order by that byte and id_of(1) < id_of(2).
EventId id_of(std::uint8_t first) {
  EventId id{};
  id[0] = first;
  return id;
}

// Room bytes count up from 0xa0, so the room hex in the preimage is recognizable.
RendezvousHash room() {
  RendezvousHash r;
  for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return r;
}

// The defaults give a valid signed message with one parent and a fixed timestamp.
RoomEvent message(std::vector<EventId> parents = {id_of(1)}, std::string nick = "alice",
                  std::string text = "hello") {
  return RoomEvent::sign(room(), std::move(parents), 1700000000123, std::move(nick),
                         room_event_kind::Message{std::move(text)}, signer());
}

// Signs again after a change, so only the intended check can fail.
RoomEvent resigned(RoomEvent ev) {
  // The signature covers preimage() as the event stands, so directly built events keep their
  // parent lists unsorted instead of being normalized as sign() does.
  ev.sig = signer().sign(ev.preimage());
  return ev;
}

// Gives n strictly ascending ids, 1 to n. Since only one byte varies, n stays at most 255.
std::vector<EventId> ascending(std::size_t n) {
  std::vector<EventId> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(id_of(static_cast<std::uint8_t>(i + 1)));
  return out;
}

TEST(RoomEvent, SignSortsAndDeduplicatesParents) {
  const EventId a = id_of(1), b = id_of(2);
  // The input b, a, b becomes a, b, because sign sorts the parents and drops duplicates before
  // signing.
  RoomEvent ev = message({b, a, b});
  EXPECT_EQ(ev.parents, (std::vector<EventId>{a, b}));
  EXPECT_EQ(ev.sender_sign_key, signer().public_key().bytes);
  // verify returns the event id on success. That id is the BLAKE3 hash of the preimage.
  auto id = ev.verify();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, ev.event_id());
  EXPECT_EQ(*id, crypto::blake3(ev.preimage()));
}

TEST(RoomEvent, PreimageBytes) {
  PeerKey pk;
  pk.bytes.fill(0x0a);  // raw key bytes that look like newlines
  RoomEvent ev{room(), {id_of(0xff)}, 42, signer().public_key().bytes, "a\nb", room_event_kind::Created{pk}, {}};
  // The preimage is newline-separated: version tag, room hex, decimal ts, key hex, nick byte
  // length then the raw nick, parent count then each parent's hex, kind index (Created is 0), and
  // payload length then the raw payload. The length prefixes stop the newlines inside "a\nb" and
  // inside the key bytes from being misread.
  std::string want = "tosk-room-event-v1\n" + room().to_hex() + "\n42\n" +
                     hex::encode(signer().public_key().bytes) + "\n3\na\nb\n1\n" +
                     hex::encode(id_of(0xff)) + "\n0\n32\n" + std::string(32, '\x0a');
  EXPECT_EQ(as_chars(ev.preimage()), want);

  ev.kind = room_event_kind::Left{};
  ev.parents.clear();
  const Bytes left = ev.preimage();
  // Left is kind 3 with an empty payload, so the tail reads parent count 0, kind 3, length 0 and a
  // final newline.
  EXPECT_EQ(as_chars(left).substr(left.size() - 7), "\n0\n3\n0\n");
  EXPECT_EQ(as_chars(left).substr(left.size() - 2), "0\n");

  ev.kind = room_event_kind::Message{"x\ny"};
  // Message is kind 2, and its payload is the text, with length 3 for "x\ny".
  EXPECT_EQ(as_chars(ev.preimage()).substr(ev.preimage().size() - 10), "\n0\n2\n3\nx\ny");
}

TEST(RoomEvent, VerifyChecksInOrder) {
  struct Case {
    std::string name;
    std::function<RoomEvent()> make;
    std::expected<void, RejectReason> want;
  };
  const std::string nick42(42, 'n'), nick43(43, 'n');
  const std::string text8192(8192, 't'), text8193(8193, 't');
  // Limits are 16 parents, a 42-byte nick and 8192-byte text. Each failing case also carries later
  // faults, showing verify reports the earliest one: count, then order, nick, text, key and
  // signature.
  std::vector<Case> cases = {
      {"sixteen parents", [] { return message(ascending(16)); }, {}},
      {"no parents", [] { return message({}); }, {}},
      {"seventeen parents, all else wrong too",
       [&] {
         RoomEvent ev = message({}, nick43, text8193);
         ev.parents = ascending(17);
         // The swap also breaks ascending order, yet TooManyParents is reported first.
         std::swap(ev.parents[0], ev.parents[1]);
         ev.sender_sign_key = {2};  // not a curve point
         return ev;
       },
       std::unexpected(RejectReason::TooManyParents)},
      {"equal parents",
       [] { return resigned(RoomEvent{message({}).room, {id_of(1), id_of(1)}, 5, signer().public_key().bytes, "a", room_event_kind::Left{}, {}}); },
       std::unexpected(RejectReason::ParentsNotAscending)},
      {"descending parents, nick too long too",
       [&] { return resigned(RoomEvent{room(), {id_of(2), id_of(1)}, 5, signer().public_key().bytes, nick43, room_event_kind::Left{}, {}}); },
       std::unexpected(RejectReason::ParentsNotAscending)},
      {"nick of 42 bytes", [&] { return message({}, nick42); }, {}},
      {"nick of 43 bytes, text too long too", [&] { return message({}, nick43, text8193); },
       std::unexpected(RejectReason::NickTooLong)},
      {"text of 8192 bytes", [&] { return message({}, "a", text8192); }, {}},
      {"text of 8193 bytes, bad signature too",
       [&] {
         RoomEvent ev = message({}, "a", text8193);
         ev.sig.bytes[0] ^= 1;
         return ev;
       },
       std::unexpected(RejectReason::TextTooLong)},
      {"key not a curve point",
       [] {
         RoomEvent ev = message();
         ev.sender_sign_key = {2};
         return ev;
       },
       std::unexpected(RejectReason::BadKey)},
      {"small-order key",
       [] {
         RoomEvent ev = message();
         // This key passes the key check, unlike {2}. With a zeroed signature it then fails as
         // BadSignature rather than BadKey.
         ev.sender_sign_key = {1};
         ev.sig = {};
         return ev;
       },
       std::unexpected(RejectReason::BadSignature)},
      {"signature from another key",
       [] {
         RoomEvent ev = message();
         ev.sig = Ed25519SigningKey::generate().sign(ev.preimage());
         return ev;
       },
       std::unexpected(RejectReason::BadSignature)},
      {"S plus the group order",
       [] {
         RoomEvent ev = message();
         static constexpr ByteArray<32> order = {
             0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
         // Adds the constant named order to the S half (bytes 32 to 63) as a little-endian sum
         // with carry. verify refuses the result even though it differs from the signed S only by
         // that constant.
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           unsigned sum = ev.sig.bytes[32 + i] + order[i] + carry;
           ev.sig.bytes[32 + i] = static_cast<std::uint8_t>(sum);
           carry = sum >> 8;
         }
         return ev;
       },
       std::unexpected(RejectReason::BadSignature)},
  };
  // Bits 0 to 255 fall in the first 32 signature bytes and 256 to 511 in the last 32, so both
  // halves are probed at their edges.
  for (std::size_t bit : {0, 7, 255, 256, 400, 511}) {
    cases.push_back({"flipped signature bit " + std::to_string(bit),
                     [bit] {
                       RoomEvent ev = message();
                       ev.sig.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                       return ev;
                     },
                     std::unexpected(RejectReason::BadSignature)});
  }
  for (const auto& c : cases) {
    const RoomEvent ev = c.make();
    auto got = ev.verify();
    // When success is expected, the returned id must also equal event_id().
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << display(got.error());
      EXPECT_EQ(*got, ev.event_id()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << display(got.error());
    }
  }
}

TEST(RoomEvent, EveryFieldButTheSignatureNamesTheEvent) {
  // Two parents, so dropping one still leaves a non-empty list.
  const RoomEvent base = message({id_of(1), id_of(2)});
  const EventId id = base.event_id();
  std::vector<std::pair<std::string, std::function<void(RoomEvent&)>>> changes = {
      {"room", [](RoomEvent& e) { e.room.bytes[15] ^= 1; }},
      {"parents", [](RoomEvent& e) { e.parents.pop_back(); }},
      {"parent bytes", [](RoomEvent& e) { e.parents[0][31] = 9; }},
      {"ts", [](RoomEvent& e) { ++e.ts; }},
      {"key", [](RoomEvent& e) { e.sender_sign_key[0] ^= 1; }},
      {"nick", [](RoomEvent& e) { e.sender_nick = "alicf"; }},
      {"text", [](RoomEvent& e) { e.kind = room_event_kind::Message{"hellp"}; }},
      {"kind", [](RoomEvent& e) { e.kind = room_event_kind::Left{}; }},
      {"left to destroyed", [](RoomEvent& e) { e.kind = room_event_kind::Destroyed{}; }},
      {"created vs joined", [](RoomEvent& e) { e.kind = room_event_kind::Joined{}; }},
  };
  for (auto& [name, change] : changes) {
    RoomEvent ev = base;
    change(ev);
    // Each change alters event_id, so every field and the kind index are bound into the name.
    EXPECT_NE(ev.event_id(), id) << name;
  }
  RoomEvent created = base, joined = base;
  created.kind = room_event_kind::Created{};
  joined.kind = room_event_kind::Joined{};
  // With default payloads on both, only the kind index separates Created from Joined.
  EXPECT_NE(created.event_id(), joined.event_id());

  RoomEvent resig = base;
  resig.sig.bytes[5] ^= 0xff;
  // Changing the signature leaves event_id unchanged, since the id hashes only the preimage.
  EXPECT_EQ(resig.event_id(), id);
}

TEST(RoomEvent, BinaryForm) {
  PeerKey pk;
  pk.bytes.fill(7);
  const RoomEvent ev = RoomEvent::sign(room(), {id_of(3)}, 300, "bob", room_event_kind::Joined{pk}, signer());
  const Bytes b = encode(ev);
  // 16 room, count 1 + 32, ts varint 2, key 32, nick 1+3, kind 1 + 32, sig 64.
  ASSERT_EQ(b.size(), 16u + 33 + 2 + 32 + 4 + 33 + 64);
  // Offset 16 is the parent count, right after the 16-byte room.
  EXPECT_EQ(b[16], 1);
  // ts starts at 16 + 33 = 49, and 300 encodes as ac 02.
  EXPECT_EQ(b[49], 0xac);
  EXPECT_EQ(b[50], 0x02);
  // Offset 87 = 16 + 33 + 2 + 32 + 4 is the kind index that follows the nick.
  EXPECT_EQ(b[87], 1);  // Joined
  EXPECT_EQ(decode<RoomEvent>(b), ev);

  const std::vector<RoomEvent> list = {ev, message()};
  const Bytes lb = encode(list);
  // A list starts with its element count.
  EXPECT_EQ(lb[0], 2);
  EXPECT_EQ(decode<std::vector<RoomEvent>>(lb), list);

  Bytes bad = b;
  bad[87] = 5;  // kind index past Destroyed
  // Kinds run Created 0, Joined 1, Message 2, Left 3 and Destroyed 4, so index 5 is invalid_value.
  EXPECT_EQ(decode<RoomEvent>(bad), std::unexpected(DecodeErrc::invalid_value));
  // Truncating to every seventh length, starting with empty input, must fail to decode.
  for (std::size_t n = 0; n < b.size(); n += 7) {
    EXPECT_FALSE(decode<RoomEvent>(ByteView(b).first(n))) << n;
  }
}

TEST(RoomEvent, DisplayTexts) {
  EXPECT_EQ(display(RejectReason::TooManyParents), "too many parents");
  EXPECT_EQ(display(RejectReason::ParentsNotAscending), "parents not strictly ascending");
  EXPECT_EQ(display(RejectReason::TextTooLong), "message text too long");
  EXPECT_EQ(display(RejectReason::NickTooLong), "nick too long");
  EXPECT_EQ(display(RejectReason::EventTooLarge), "event too large");
  EXPECT_EQ(display(RejectReason::BadKey), "invalid signing key");
  EXPECT_EQ(display(RejectReason::BadSignature), "bad signature");
}

}  // namespace
}  // namespace tosk_protocol
