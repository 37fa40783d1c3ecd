/*
 * Tests InboxRecord::make, which stamps format 1 and derives the record id from the encoded event
 * alone with a keyed BLAKE3 derivation. Also tests the record's binary form: a format byte, a seq
 * varint, the raw 32-byte id, then ts, convo, provenance, flags and finally the event. Decoding
 * keeps an unknown format number but refuses a bad enum index and each truncated prefix tried.
 */
#include "tosk_protocol/inbox.h"

#include <gtest/gtest.h>

#include <functional>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

// A fixed room invite where only the text varies, so ids can be compared across a one-character
// change.
wire::WireEvent invite(std::string text = "alice invites you") {
  return wire::ev::RoomInvite{"rdz_00112233445566778899aabbccddeeff", "alice", std::nullopt,
                              1700000000000, std::move(text)};
}

Provenance sealed_from(std::string from) {
  return Provenance{std::move(from), std::nullopt, TransportKind::relay_sealed, Trust::known,
                    false, std::nullopt};
}

InboxRecord sample() {
  return InboxRecord::make(0, 1700000000123, convo::Dm{"alice"}, sealed_from("alice"),
                           inbox_flag_addressed, invite());
}

TEST(InboxRecord, MakeFillsFormatAndContentId) {
  const InboxRecord r = sample();
  EXPECT_EQ(r.format, 1);
  EXPECT_EQ(r.seq, 0u);
  const Bytes ev = encode(r.event);
  // The id comes from derive_key with a context string, so it differs from a plain hash of the
  // same bytes.
  EXPECT_EQ(r.id, crypto::blake3_derive_key("tosk-inbox-record-v1", ev));
  EXPECT_NE(r.id, crypto::blake3(ev));
  EXPECT_EQ(r.id, inbox_record_id(r.event));
  EXPECT_EQ(encode(r).front(), 1);
}

TEST(InboxRecord, IdDependsOnTheEventAlone) {
  const InboxRecord base = sample();
  std::vector<std::pair<std::string, std::function<InboxRecord()>>> same = {
      {"seq", [] { return InboxRecord::make(41, 1700000000123, convo::Dm{"alice"}, sealed_from("alice"), 1, invite()); }},
      {"ts", [] { return InboxRecord::make(0, 5, convo::Dm{"alice"}, sealed_from("alice"), 1, invite()); }},
      {"convo", [] { return InboxRecord::make(0, 1700000000123, convo::Bbs{}, sealed_from("alice"), 1, invite()); }},
      {"prov",
       [] {
         Provenance p{"mallory", PeerKey{}, TransportKind::p2p, Trust::verified, true, "x"};
         return InboxRecord::make(0, 1700000000123, convo::Dm{"alice"}, p, 1, invite());
       }},
      {"flags", [] { return InboxRecord::make(0, 1700000000123, convo::Dm{"alice"}, sealed_from("alice"), 3, invite()); }},
  };
  // Each of these records differs from base in seq, ts, convo, provenance or flags, yet the id
  // still matches.
  for (const auto& [name, make] : same) EXPECT_EQ(make().id, base.id) << name;

  std::vector<std::pair<std::string, wire::WireEvent>> different = {
      {"one character of text", invite("alice invites yov")},
      {"other kind, same text", wire::ev::FileError{"alice", "alice invites you"}},
  };
  // Changing one character, or changing the event kind while keeping the text, changes the id.
  for (const auto& [name, ev] : different) {
    EXPECT_NE(InboxRecord::make(0, 1700000000123, convo::Dm{"alice"}, sealed_from("alice"), 1, ev).id,
              base.id)
        << name;
  }
}

TEST(InboxRecord, BinaryFormRoundTrips) {
  InboxRecord r = sample();
  r.seq = 300;
  r.flags = 3;
  const Bytes b = encode(r);
  // format, seq varint, then the 32 id bytes with no length.
  EXPECT_EQ(hex::encode(ByteView(b).first(3)), "01ac02");
  EXPECT_EQ(hex::encode(ByteView(b).subspan(3, 32)), hex::encode(r.id));
  EXPECT_EQ(decode<InboxRecord>(b), r);
  // Flags 3 sets both addressed and mention; the sample's flag sets addressed only.
  EXPECT_TRUE(r.addressed());
  EXPECT_TRUE(r.mention());
  EXPECT_FALSE(sample().mention());

  // Flags 3 is the single byte 3, just before the event.
  const Bytes ev = encode(r.event);
  ASSERT_GT(b.size(), ev.size());
  EXPECT_EQ(b[b.size() - ev.size() - 1], 3);
}

TEST(InboxRecord, DecodeKeepsUnknownFormatAndRefusesBadProvenance) {
  InboxRecord r = sample();
  Bytes b = encode(r);
  // Decode keeps the format byte as read instead of refusing a value it does not know.
  b[0] = 2;
  auto back = decode<InboxRecord>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, 2);

  // Transport index 4: find it right after the from text and the key option.
  const std::size_t prov_at = 1 + 1 + 32 + encode(r.ts).size() + encode(r.convo).size();
  // The transport sits past the from text and one byte for the empty key option.
  const std::size_t transport_at = prov_at + encode(r.prov.from).size() + 1;
  ASSERT_EQ(b[transport_at], 1);  // relay_sealed
  Bytes bad = encode(r);
  bad[transport_at] = 4;
  EXPECT_EQ(decode<InboxRecord>(bad), std::unexpected(DecodeErrc::invalid_value));

  // Prefixes of 0, 5, 10 and so on bytes, all shorter than the record, must fail to decode.
  for (std::size_t n = 0; n < b.size(); n += 5) {
    EXPECT_FALSE(decode<InboxRecord>(ByteView(b).first(n))) << n;
  }
}

}  // namespace
}  // namespace tosk_protocol
