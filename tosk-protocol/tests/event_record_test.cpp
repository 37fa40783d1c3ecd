/*
 * Tests how EventRecord is built from its three sources and how it is encoded. local gives seq 0,
 * no conversation and provenance "verified" over "local". relayed marks the sender unverified and
 * names the transport. from_inbox copies seq, timestamp and provenance out of an InboxRecord and
 * splits its flags word into mention and addressed. EventProv::of keeps sender, trust, transport
 * and the pin flag, and drops key and note. The rest pin field order in all three forms, the
 * bad_bool refusal of a flag byte and list decoding.
 */
#include "tosk_protocol/event_record.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

namespace ev = wire::ev;
namespace pl = wire::payloads;

// Built fresh on each call, so a record's event can be compared with another call's result for
// equality.
wire::WireEvent notice() { return ev::System{.value = pl::SystemNotice{.code = "c", .msg = "m"}}; }

TEST(EventRecord, LocalIsVerifiedAndLocal) {
  auto r = EventRecord::local(notice(), 1700000000000);
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.convo, std::nullopt);
  EXPECT_EQ(r.ts, 1700000000000u);
  EXPECT_EQ(r.prov, (EventProv{"", "verified", "local", false}));
  EXPECT_FALSE(r.mention);
  EXPECT_FALSE(r.addressed);
  EXPECT_EQ(r.event, notice());
}

TEST(EventRecord, RelayedIsUnverifiedWithTheTransportText) {
  const std::vector<std::pair<TransportKind, std::string_view>> cases = {
      {TransportKind::p2p, "p2p"},
      {TransportKind::relay_sealed, "relay_sealed"},
      {TransportKind::relay_plain, "relay_plain"},
      {TransportKind::local, "local"}};
  // Each TransportKind, local included, yields trust "unverified": relayed sets trust the same way
  // whatever the transport.
  for (const auto& [t, name] : cases) {
    auto r = EventRecord::relayed(notice(), 5, "alice", t);
    EXPECT_EQ(r.prov, (EventProv{"alice", "unverified", std::string(name), false}));
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.convo, std::nullopt);
    EXPECT_FALSE(r.mention || r.addressed);
  }
}

TEST(EventRecord, FromInboxReadsFlagsConvoAndProvenance) {
  // Bit 0 sets addressed and bit 1 sets mention. 0xfffffffc sets every other bit and yields
  // neither, so higher bits are ignored.
  const struct {
    std::uint32_t flags;
    bool mention, addressed;
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, true, true},
               {0xfffffffcu, false, false}};
  for (const auto& c : cases) {
    Provenance p{.from = "alice",
                 .key = PeerKey{},
                 .transport = TransportKind::relay_sealed,
                 .trust = Trust::known,
                 .key_pinned = true,
                 .note = "dropped"};
    const auto in = InboxRecord::make(7, 1700000000123, Convo{convo::Dm{.value = "alice"}}, p,
                                      c.flags, notice());
    const auto r = EventRecord::from_inbox(in);
    EXPECT_EQ(r.seq, 7u);
    // A Dm conversation with peer "alice" is rendered as the text "@alice".
    EXPECT_EQ(r.convo, std::optional<std::string>("@alice"));
    EXPECT_EQ(r.ts, 1700000000123u);
    // Trust Trust::known comes out as "known"; the pinned flag is copied, while key and note are
    // not part of EventProv.
    EXPECT_EQ(r.prov, (EventProv{"alice", "known", "relay_sealed", true}));
    EXPECT_EQ(r.mention, c.mention) << c.flags;
    EXPECT_EQ(r.addressed, c.addressed) << c.flags;
    EXPECT_EQ(r.event, notice());
  }
}

TEST(EventProv, OfProvenanceDropsKeyAndNote) {
  const std::vector<std::pair<Trust, std::string_view>> trusts = {{Trust::unverified, "unverified"},
                                                                  {Trust::known, "known"},
                                                                  {Trust::verified, "verified"},
                                                                  {Trust::signed_, "signed"}};
  // Trust::signed_ maps to the text "signed", without the trailing underscore of the enumerator.
  for (const auto& [t, name] : trusts) {
    Provenance p{.from = "bo",
                 .key = PeerKey{},
                 .transport = TransportKind::p2p,
                 .trust = t,
                 .key_pinned = true,
                 .note = "n"};
    EXPECT_EQ(EventProv::of(p), (EventProv{"bo", std::string(name), "p2p", true}));
  }
}

TEST(EventProv, FieldOrderIsFromTrustTransportPinned) {
  EventProv p{"al", "known", "p2p", true};
  // Binary and JSON text both keep the order from, trust, transport, pinned; only the value form
  // sorts keys alphabetically.
  EXPECT_EQ(hex::encode(encode(p)), "02616c" "056b6e6f776e" "03703270" "01");
  EXPECT_EQ(to_json_text(p), R"({"from":"al","trust":"known","transport":"p2p","key_pinned":true})");
  EXPECT_EQ(dump_json(*to_json_value(p)),
            R"({"from":"al","key_pinned":true,"transport":"p2p","trust":"known"})");
  // Texts are taken as they come.
  EventProv odd{"", "whatever", "", false};
  // Decoding does not check trust or transport against a known set; empty or unknown texts
  // round-trip.
  EXPECT_EQ(decode<EventProv>(encode(odd)), odd);
}

TEST(EventRecord, AllForms) {
  auto r = EventRecord::local(notice(), 300);
  const std::string ev_hex = hex::encode(encode(notice()));
  // Layout: seq 00, convo option tag 00, ts 300 as "ac02", empty from 00, "verified" and "local"
  // each with a length prefix, pinned 00, mention 00, addressed 00, then the event's own bytes.
  EXPECT_EQ(hex::encode(encode(r)),
            "00" "00" "ac02" "00" "087665726966696564" "056c6f63616c" "00" "00" "00" + ev_hex);
  EXPECT_EQ(to_json_text(r),
            R"({"seq":0,"convo":null,"ts":300,"prov":{"from":"","trust":"verified","transport":"local","key_pinned":false},"mention":false,"addressed":false,"event":)" +
                to_json_text(notice()) + "}");
  EXPECT_EQ(dump_json(*to_json_value(r)),
            R"({"addressed":false,"convo":null,"event":)" + dump_json(*to_json_value(notice())) +
                R"(,"mention":false,"prov":{"from":"","key_pinned":false,"transport":"local","trust":"verified"},"seq":0,"ts":300})");
  r.convo = "#12";
  r.seq = 9;
  r.mention = true;
  EXPECT_EQ(decode<EventRecord>(encode(r)), r);
  // 09 is seq 9, 01 is the present convo tag, 03 is the length of "#12" and 233132 is its bytes.
  EXPECT_EQ(hex::encode(encode(r)).substr(0, 12), "090103233132");
}

TEST(EventRecord, RefusesABadFlagByte) {
  Bytes b = encode(EventRecord::local(notice(), 1));
  // seq, convo tag, ts, prov (empty from, "verified", "local", pinned) then mention.
  const std::size_t mention_at = 1 + 1 + 1 + 1 + 9 + 6 + 1;
  // Guards the offset sum above: if the layout shifts, this fails instead of the test corrupting
  // some other field.
  ASSERT_EQ(b[mention_at], 0);
  b[mention_at] = 2;
  auto d = decode<EventRecord>(b);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), DecodeErrc::bad_bool);
}

TEST(EventRecord, ListClaimingAMillionInShortInputFails) {
  Bytes b;
  Writer w(b);
  // Count of one million followed by a single record, so the decoder runs out of input on the
  // second element.
  w.varint(1000000);
  encode_into(b, EventRecord::local(notice(), 1));
  auto d = decode<EventRecordList>(b);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), DecodeErrc::unexpected_end);

  // One local and one relayed record together cover both provenance shapes in a list round trip.
  EventRecordList two = {EventRecord::local(notice(), 1), EventRecord::relayed(notice(), 2, "x", TransportKind::p2p)};
  EXPECT_EQ(decode<EventRecordList>(encode(two)), two);
  EXPECT_EQ(to_json_text(EventRecordList{}), "[]");
}

}  // namespace
}  // namespace tosk_protocol
