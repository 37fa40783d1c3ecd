/*
 * Tests the identity types. Nick::try_new trims Unicode white space, lower-cases ASCII, then
 * checks the length in bytes and then the allowed characters. Binary decoding of a Nick, or of a
 * list of them, runs the same checks, while from_stored skips them. Also covered: hex encode and
 * decode with their length and digit refusals, IdCard validation, the IdCard binary and JSON
 * forms, and the fixed-size key types.
 */
#include "tosk_protocol/ids.h"

#include <gtest/gtest.h>

namespace tosk_protocol {
namespace {

TEST(Nick, Rules) {
  struct Case {
    std::string text;
    std::expected<std::string, NickError> want;
  };
  // Thirty two-byte sequences make 60 bytes, which is over the 42-byte cap although the text is
  // only 30 characters long.
  const std::string two_byte_30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xc3\xa9";
    return s;
  }();
  // The checks run in this order: trim, then empty, then byte length (42 passes, 43 fails), then
  // characters. Upper-case ASCII is lower-cased, and any other non-allowed byte is refused.
  const std::vector<Case> cases = {
      {" Alice_01 ", "alice_01"},
      {"ALICE", "alice"},
      {"a-b_c9", "a-b_c9"},
      {"", std::unexpected(NickError::empty)},
      {"   ", std::unexpected(NickError::empty)},
      {std::string(43, 'a'), std::unexpected(NickError::too_long)},
      {std::string(42, 'A'), std::string(42, 'a')},
      {"bob!", std::unexpected(NickError::bad_chars)},
      {"bob smith", std::unexpected(NickError::bad_chars)},
      {"Bob.Smith", std::unexpected(NickError::bad_chars)},
      {"caf\xc3\xa9", std::unexpected(NickError::bad_chars)},
      {"\xc3\x89", std::unexpected(NickError::bad_chars)},  // never lower-cased
      // Counted in bytes before the character test.
      {two_byte_30, std::unexpected(NickError::too_long)},
      // Unicode White_Space is trimmed: NBSP, ideographic space, line separator.
      {"\xc2\xa0" "bob\xe3\x80\x80", "bob"},
      {"\xe2\x80\xa8" "Bob\t\n", "bob"},
      // A zero-width space is not White_Space.
      {"\xe2\x80\x8b" "bob", std::unexpected(NickError::bad_chars)},
  };
  for (const auto& c : cases) {
    auto n = Nick::try_new(c.text);
    if (c.want) {
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->str(), *c.want);
    } else {
      ASSERT_FALSE(n.has_value()) << c.text;
      EXPECT_EQ(n.error(), c.want.error()) << c.text;
    }
  }
}

TEST(Nick, ErrorTexts) {
  EXPECT_EQ(display(NickError::empty), "nick must not be empty");
  EXPECT_EQ(display(NickError::too_long), "nick too long (max 42)");
  EXPECT_EQ(display(NickError::bad_chars), "nick may only contain a-z, 0-9, _ and -");
}

TEST(Nick, BinaryReadValidates) {
  EXPECT_EQ(decode<Nick>(encode(std::string(" Bob "))).value().str(), "bob");
  // Binary decode trims as try_new does, and returns invalid_value when the nick breaks a rule.
  EXPECT_EQ(decode<Nick>(encode(std::string("bob!"))), std::unexpected(DecodeErrc::invalid_value));
  // One bad nick fails the whole list.
  std::vector<std::string> raw = {"al", "a b", "cy"};
  EXPECT_EQ(decode<std::vector<Nick>>(encode(raw)), std::unexpected(DecodeErrc::invalid_value));
  // from_stored keeps the text as given, with no trimming, lower-casing or checks.
  EXPECT_EQ(Nick::from_stored("Not Checked").str(), "Not Checked");
}

TEST(Hex, EncodeDecode) {
  const std::uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex::encode(b), "00abff");
  EXPECT_EQ(hex::encode({}), "");
  // decode accepts upper-case digits, while encode writes lower case.
  auto upper = hex::decode<16>(std::string(32, 'A'));
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[0], 0xaa);
  EXPECT_EQ(hex::decode_vec(""), Bytes{});
}

TEST(Hex, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::string with_g(64, '0');
  with_g[17] = 'g';
  std::string with_plus(64, '0');
  with_plus[10] = '+';
  std::string multibyte(62, '0');
  multibyte += "\xc3\xa9";
  for (const auto& c : std::initializer_list<Case>{{std::string(31, 'a'), "hex length must be 32, got 31"}}) {
    EXPECT_EQ(hex::decode<16>(c.text).error().display(), c.want);
  }
  // The multibyte text is 64 bytes, so it passes the length check, which counts bytes, and is then
  // refused as a bad digit.
  for (const auto& t : {with_g, with_plus, multibyte}) {
    EXPECT_EQ(hex::decode<32>(t).error().display(), "invalid hex digit") << t;
  }
  EXPECT_EQ(hex::decode<32>(std::string(63, 'a')).error().display(), "hex length must be 64, got 63");
  EXPECT_EQ(hex::decode_vec("abc").error().display(), "invalid hex length (odd)");
  // "0x" has an even length, so the prefix is refused as a digit rather than skipped.
  EXPECT_EQ(hex::decode_vec("0x").error().display(), "invalid hex digit");
}

TEST(IdCard, Validate) {
  const std::string key(64, 'a');
  struct Case {
    IdCard card;
    std::string want;  // empty = valid
  };
  // The version is checked first: the v2 card also has a bad nick and key, yet only the version is
  // reported. A 64-character key with non-hex digits gets the same message as a short one.
  for (const auto& c : std::initializer_list<Case>{
           {{1, "Alice", key}, ""},
           {{2, "", "x"}, "unsupported id card version 2"},
           {{1, "", key}, "invalid nick: nick must not be empty"},
           {{1, "bob", std::string(63, 'a')}, "invalid peer_key hex (expected 64 hex chars)"},
           {{1, "bob", std::string(64, 'z')}, "invalid peer_key hex (expected 64 hex chars)"}}) {
    auto r = c.card.validate();
    if (c.want.empty()) EXPECT_TRUE(r.has_value());
    else EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST(IdCard, Forms) {
  IdCard card{1, "al", std::string(64, 'b')};
  // 01 is v, 02 is the nick length, 616c is the nick bytes, and 40 is the key text length, 64.
  EXPECT_EQ(hex::encode(encode(card)).substr(0, 10), "0102616c40");
  EXPECT_EQ(decode<IdCard>(encode(card)), card);
  // Written with members in ascending name order.
  EXPECT_EQ(dump_json(*to_json_value(card)),
            R"({"nick":"al","peer_key_hex":")" + std::string(64, 'b') + R"(","v":1})");
}

TEST(Keys, BytesAndHex) {
  PeerKey k;
  k.bytes[0] = 0xde;
  k.bytes[31] = 0x01;
  EXPECT_EQ(encode(k).size(), 32u);
  EXPECT_EQ(decode<PeerKey>(encode(k)), k);
  EXPECT_EQ(PeerKey::from_hex(k.to_hex()), k);
  EXPECT_EQ(short_fingerprint(k), "de000000\u2026");
  Bytes short_sig(63, 0);
  EXPECT_EQ(decode<Sig64>(short_sig), std::unexpected(DecodeErrc::unexpected_end));
  RendezvousHash h;
  h.bytes.fill(0xab);
  std::string abab;
  for (int i = 0; i < 16; ++i) abab += "ab";
  EXPECT_EQ(h.to_hex(), abab);
  Bytes extra(20, 7);
  // Decoding takes the first 16 bytes and leaves the rest, so extra input is not an error here.
  EXPECT_EQ(decode<RendezvousHash>(extra)->bytes[15], 7);
}

}  // namespace
}  // namespace tosk_protocol
