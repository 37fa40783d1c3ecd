/*
 * Tests the provenance record, whose fields are encoded in order: sender nick, optional key,
 * transport, trust, a key_pinned flag and an optional note. It also checks the text and JSON
 * forms.
 */
#include "tosk_protocol/provenance.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

// Transport is written before trust. These cases give p2p 0, relay_sealed 1 and local 3, and trust
// known 1, verified 2 and signed 3. The tail ends with key_pinned 00, and the final 00 is the
// absent note.
TEST(Provenance, TransportComesBeforeTrust) {
  struct Case {
    TransportKind transport;
    Trust trust;
    std::string_view tail;  // after "from" and the key option
  };
  for (const auto& c : std::initializer_list<Case>{
           {TransportKind::relay_sealed, Trust::known, "010100"},
           {TransportKind::p2p, Trust::verified, "000200"},
           {TransportKind::local, Trust::signed_, "030300"}}) {
    Provenance p{"al", std::nullopt, c.transport, c.trust, false, std::nullopt};
    const Bytes b = encode(p);
    EXPECT_EQ(hex::encode(b), "02616c00" + std::string(c.tail) + "00");
    EXPECT_EQ(decode<Provenance>(b), p);
  }
}

// A key is tag 01 plus 32 bytes. Then relay_plain is 02, unverified 00 and key_pinned 01, and the
// note is tag 01 with text "n".
TEST(Provenance, KeyNoteAndFlagRoundTrip) {
  Provenance p{"bob", PeerKey{}, TransportKind::relay_plain, Trust::unverified, true, "n"};
  p.key->bytes.fill(0xab);
  const Bytes b = encode(p);
  EXPECT_EQ(hex::encode(b), "03626f62" "01" + p.key->to_hex() + "02" "00" "01" "01016e");
  EXPECT_EQ(decode<Provenance>(b), p);
}

// Enum bytes past 3 are invalid_value, and option tags and bools accept only 00 and 01.
TEST(Provenance, DecodeRefusals) {
  struct Case {
    std::string_view hex;
    DecodeErrc want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"0161" "00" "04" "00" "00" "00", DecodeErrc::invalid_value},  // transport 4
           {"0161" "00" "00" "04" "00" "00", DecodeErrc::invalid_value},  // trust 4
           {"0161" "02", DecodeErrc::bad_option},                          // key tag 2
           {"0161" "00" "00" "00" "02" "00", DecodeErrc::bad_bool},        // key_pinned 2
       }) {
    EXPECT_EQ(decode<Provenance>(*hex::decode_vec(c.hex)), std::unexpected(c.want)) << c.hex;
  }
}

TEST(Provenance, Texts) {
  EXPECT_EQ(text(TransportKind::p2p), "p2p");
  EXPECT_EQ(text(TransportKind::relay_sealed), "relay_sealed");
  EXPECT_EQ(text(TransportKind::relay_plain), "relay_plain");
  EXPECT_EQ(text(TransportKind::local), "local");
  EXPECT_EQ(text(Trust::unverified), "unverified");
  EXPECT_EQ(text(Trust::known), "known");
  EXPECT_EQ(text(Trust::verified), "verified");
  EXPECT_EQ(text(Trust::signed_), "signed");
  // The enum value signed_ prints as "signed", and JSON writes fields in declaration order with
  // null for absent options.
  Provenance p{"a", std::nullopt, TransportKind::relay_sealed, Trust::signed_, false, std::nullopt};
  EXPECT_EQ(to_json_text(p),
            R"({"from":"a","key":null,"transport":"relay_sealed","trust":"signed","key_pinned":false,"note":null})");
}

}  // namespace
}  // namespace tosk_protocol
