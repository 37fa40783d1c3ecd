/*
 * Tests the command rules: clamping and defaults for optional arguments, checks on claim keys and
 * quiet settings, and parsers for transfer ids, fingerprints, contact keys and room ids. Each
 * refusal is compared as "code: message" text through the refusal helpers. An empty string means
 * the input was accepted, so a single EXPECT_EQ covers both outcomes.
 */
#include "tosk_protocol/cmd_rules.h"

#include <gtest/gtest.h>

namespace tosk_protocol::cmd {
namespace {

std::string refusal(const tosk_protocol::Status& s) { return s ? "" : s.error().code() + ": " + s.error().message(); }
template <class T>
std::string refusal(const Result<T>& r) {
  return r ? "" : r.error().code() + ": " + r.error().message();
}

TEST(CmdRules, ClaimTtl) {
  // No value gives the 1800-second default, and anything above 86400 is clamped down to 86400
  // however large. 0 is kept as 0 rather than replaced by the default.
  const std::initializer_list<std::pair<std::optional<std::uint32_t>, std::uint32_t>> cases = {
      {std::nullopt, 1800}, {0, 0}, {1, 1}, {86400, 86400}, {86401, 86400}, {100000, 86400}, {4294967295u, 86400},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(claim_ttl_secs(given), want);
}

TEST(CmdRules, ClaimKey) {
  EXPECT_EQ(refusal(check_claim_key("")), "invalid: claim key must not be empty");
  EXPECT_EQ(refusal(check_claim_key("k")), "");
  EXPECT_EQ(refusal(check_claim_key(std::string(128, 'x'))), "");
  EXPECT_EQ(refusal(check_claim_key(std::string(129, 'x'))), "invalid: claim key exceeds 128 bytes");
  // Bytes, not characters: 64 two-byte characters fit, 65 do not.
  std::string two_byte;
  // Each append adds two bytes, so 65 of them make 130, and the first 128 bytes hold 64 whole
  // characters.
  for (int i = 0; i < 65; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(refusal(check_claim_key(two_byte.substr(0, 128))), "");
  EXPECT_FALSE(check_claim_key(two_byte));
}

TEST(CmdRules, Defaults) {
  // Zero asks for the default of 50 here, while bbs_list_limit keeps an explicit 0. An empty
  // consumer name is kept too, and only an absent one becomes "default".
  EXPECT_EQ(batch_size(0), 50u);
  EXPECT_EQ(batch_size(1), 1u);
  EXPECT_EQ(batch_size(500), 500u);
  EXPECT_EQ(consumer_name(std::nullopt), "default");
  EXPECT_EQ(consumer_name(std::string("tosk-mcp")), "tosk-mcp");
  EXPECT_EQ(consumer_name(std::string()), "");
  EXPECT_TRUE(quiet_on(std::nullopt));
  EXPECT_FALSE(quiet_on(false));
  EXPECT_TRUE(quiet_on(true));
  EXPECT_EQ(bbs_list_limit(std::nullopt), 20u);
  EXPECT_EQ(bbs_list_limit(0), 0u);
  EXPECT_EQ(bbs_list_limit(7), 7u);
}

TEST(CmdRules, TransferId) {
  // Parsing ignores hex case and the text form is lowercase, so the uppercase spelling gives the
  // same id; each refusal echoes the input after "got: ".
  const std::string lower = "00112233445566778899aabbccddeeff";
  auto id = parse_transfer_id(lower);
  ASSERT_TRUE(id);
  EXPECT_EQ(transfer_id_text(*id), lower);
  EXPECT_EQ(parse_transfer_id("00112233445566778899AABBCCDDEEFF"), id);
  const std::initializer_list<std::string_view> bad = {
      "",
      "00112233445566778899aabbccddeef",    // 31 digits
      "00112233445566778899aabbccddeeff0",  // 33 digits
      "+0112233445566778899aabbccddeeff",   // a sign
      "g0112233445566778899aabbccddeeff",   // past f
      "00112233445566778899aabbccddee f",
  };
  for (auto text : bad) {
    EXPECT_EQ(refusal(parse_transfer_id(text)),
              "bad_id: transfer id must be 32 hex chars, got: " + std::string(text));
  }
}

TEST(CmdRules, QuietTable) {
  // Axis and value are matched exactly, with no case folding or trimming. Each axis has its own
  // list of values, so `off` fits dm and contacts but not presence. An unknown axis, even an empty
  // one, lists all four axes.
  const std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
      {"dm", "open", ""},
      {"dm", "contacts", ""},
      {"dm", "off", ""},
      {"invites", "contacts", ""},
      {"contacts", "open", ""},
      {"contacts", "off", ""},
      {"presence", "public", ""},
      {"presence", "hidden", ""},
      {"presence", "off", "invalid: `presence` takes public|contacts|hidden, not `off`"},
      {"contacts", "contacts", "invalid: `contacts` takes open|off, not `contacts`"},
      {"dm", "Open", "invalid: `dm` takes open|contacts|off, not `Open`"},
      {"dm", "open ", "invalid: `dm` takes open|contacts|off, not `open `"},
      {"DM", "open", "invalid: unknown axis `DM` \u2014 expected one of: dm, invites, contacts, presence"},
      {"", "", "invalid: unknown axis `` \u2014 expected one of: dm, invites, contacts, presence"},
  };
  for (const auto& [axis, value, want] : cases) {
    EXPECT_EQ(refusal(check_quiet_setting(axis, value)), want) << axis << "=" << value;
  }
  ASSERT_EQ(quiet_axes().size(), 4u);
  EXPECT_EQ(quiet_axes()[3].name, "presence");
}

TEST(CmdRules, Fingerprint) {
  // The key's hex form starts with abcdef0123456789, which the prefix cases below compare against.
  const PeerKey key{{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};
  struct Case {
    std::string_view given;
    std::string_view normalized;  // empty: refused
    bool matches;
  };
  // Normalizing drops colons, dashes and spaces, lowercases, and needs at least 8 hex digits, so
  // ab-cd-ef with only six is refused. A match means the normalized text is a prefix of the key's
  // hex.
  const std::initializer_list<Case> cases = {
      {"ab:cd:ef:01", "abcdef01", true},
      {"  AB-CD EF-01 23 ", "abcdef0123", true},
      {"abcdef0123456789", "abcdef0123456789", true},
      {"abcdef02", "abcdef02", false},
      {"cdef0123", "cdef0123", false},  // a match must start at the beginning
      {"ab-cd-ef", "", false},          // six characters
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto n = normalize_fingerprint(c.given);
    if (c.normalized.empty()) {
      EXPECT_EQ(refusal(n),
                "bad_fingerprint: give at least 8 hex characters \u2014 a shorter prefix is not distinctive "
                "enough to confirm anything")
          << c.given;
      continue;
    }
    ASSERT_TRUE(n) << c.given;
    EXPECT_EQ(*n, c.normalized);
    EXPECT_EQ(fingerprint_matches(*n, key), c.matches) << c.given;
  }
  // The whole key plus one more digit cannot match.
  EXPECT_FALSE(fingerprint_matches(key.to_hex() + "0", key));
  EXPECT_TRUE(fingerprint_matches(key.to_hex(), key));
}

// A fingerprint pasted as tosk shows it shortened is its prefix; any other
// character that is no hex digit is refused by name, never compared, so it
// cannot make a right fingerprint read as a forgery.
TEST(CmdRules, FingerprintWithCharactersThatAreNoHexDigits) {
  // A single trailing ellipsis, whether one character or three dots and even after a colon, is
  // dropped before the length check. Anywhere else, doubled, or written as two dots, it is
  // refused.
  const PeerKey key{{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};
  const std::string tail = " \u2014 a fingerprint is hex digits (0-9, a-f), as `tosk id show` prints them";
  struct Case {
    std::string given;
    std::string normalized;  // empty: refused with `refused`
    std::string refused;
  };
  // Offending characters are named in order of appearance, with unprintable bytes escaped as \x1b
  // or \xff and hex digits among them left out, so "\x1b[2J" names three. Past five the rest are
  // counted: the ten letters of zyxwvutsrq give five names and "5 more". "ab…" loses its ellipsis
  // and then fails the 8-digit rule.
  const std::initializer_list<Case> cases = {
      {"abcdef01\u2026", "abcdef01", ""},
      {" ABCDEF0123\u2026 ", "abcdef0123", ""},
      {"abcdef01...", "abcdef01", ""},
      {"ab:cd:ef:01:\u2026", "abcdef01", ""},
      {"abcdef02\u2026", "abcdef02", ""},  // a wrong prefix stays a mismatch
      {"abcd\u2026ef01", "", "bad_fingerprint: `\u2026` is not a hex digit" + tail},
      {"\u2026abcdef01", "", "bad_fingerprint: `\u2026` is not a hex digit" + tail},
      {"abcdef01\u2026\u2026", "", "bad_fingerprint: `\u2026` is not a hex digit" + tail},
      {"abcdef01..", "", "bad_fingerprint: `.` is not a hex digit" + tail},
      {"abcdefgh", "", "bad_fingerprint: `g`, `h` are not hex digits" + tail},
      {"ABCDEFGH", "", "bad_fingerprint: `G`, `H` are not hex digits" + tail},
      {"abcdef01\x1b[2J", "", "bad_fingerprint: `\\x1b`, `[`, `J` are not hex digits" + tail},
      {"abcdef01\xff", "", "bad_fingerprint: `\\xff` is not a hex digit" + tail},
      {"zyxwvutsrq", "", "bad_fingerprint: `z`, `y`, `x`, `w`, `v` and 5 more are not hex digits" + tail},
      {"ab\u2026", "", "bad_fingerprint: give at least 8 hex characters \u2014 a shorter prefix is not distinctive "
                       "enough to confirm anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto n = normalize_fingerprint(c.given);
    if (c.normalized.empty()) {
      EXPECT_EQ(refusal(n), c.refused);
      continue;
    }
    ASSERT_TRUE(n) << refusal(n);
    EXPECT_EQ(*n, c.normalized);
    // An accepted case matches exactly when its digits begin with abcdef01, the key's first four
    // bytes.
    EXPECT_EQ(fingerprint_matches(*n, key), c.normalized.starts_with("abcdef01"));
  }
}

TEST(CmdRules, ContactKey) {
  const std::string upper(64, 'A');
  auto k = parse_contact_key(upper);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->to_hex(), std::string(64, 'a'));
  for (std::size_t len : {0, 63, 64, 65}) {
    std::string bad(len, 'a');
    // At length 64, one non-hex digit makes the key fail with the same message as a wrong length.
    if (len == 64) bad.back() = 'z';
    EXPECT_EQ(refusal(parse_contact_key(bad)), "args: peer_key_hex must be 64 hex chars encoding 32 bytes");
  }
}

TEST(CmdRules, RoomAcceptId) {
  // A room id is 32 hex digits, bare or after rdz_, and the text form adds rdz_. A doubled rdz_ is
  // accepted and hex case is ignored. The prefix itself is case-sensitive, so RDZ_ fails and is
  // echoed whole, while rdz_abc echoes only what follows the prefix.
  const std::string hex = "00112233445566778899aabbccddeeff";
  auto plain = parse_room_accept_id(hex);
  ASSERT_TRUE(plain);
  EXPECT_EQ(room_id_text(*plain), "rdz_" + hex);
  EXPECT_EQ(parse_room_accept_id("rdz_" + hex), plain);
  EXPECT_EQ(parse_room_accept_id("rdz_rdz_" + hex), plain);
  EXPECT_EQ(parse_room_accept_id("00112233445566778899AABBCCDDEEFF"), plain);
  EXPECT_EQ(refusal(parse_room_accept_id("rdz_abc")),
            "bad_room_id: expected 32-char hex hash or rdz_<hash>, got: abc");
  EXPECT_EQ(refusal(parse_room_accept_id("RDZ_" + hex)),
            "bad_room_id: expected 32-char hex hash or rdz_<hash>, got: RDZ_" + hex);
  // A right-length id with a bad digit gets the hex decoder's message instead of the shape
  // message.
  EXPECT_EQ(refusal(parse_room_accept_id("rdz_" + hex.substr(0, 31) + "g")), "bad_room_id: invalid hex: invalid hex digit");
}

}  // namespace
}  // namespace tosk_protocol::cmd
