/*
 * Exercises the contacts store end to end: the byte encoding of a Contacts map, and saving and
 * loading through a throwaway home folder. It checks how load reads missing, current,
 * older-layout, duplicate and corrupt files, and which single log line each gives. It also checks
 * how open_book records a damaged file and keeps a .bak copy, and that save then refuses until the
 * file is gone. Further tests cover reading and saving through a symlink, the 64-hex-digit rule
 * for keys on Contact, byte-wise comparison of the verified key, and building a contact from an
 * identity card. Each test or case makes its own TempHome, and a LogCapture is made just before
 * the call whose log lines are checked.
 */
#include "tosk_config/contacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/hex.h"

namespace tosk_config::contacts {
namespace {

using testing::LogCapture;
using testing::mode_of;
using testing::TempHome;
using tosk_protocol::Bytes;

// Both are 64 hex digits, the only length the key accessors accept; the upper-case twin must
// decode to the same bytes as key_a.
const std::string key_a = std::string(62, 'a') + "01";
const std::string key_a_upper = std::string(62, 'A') + "01";

// Dereferences the decode result without a check, so it is only given literal, well-formed hex
// from these tests.
Bytes hex(std::string_view h) { return *tosk_protocol::hex::decode_vec(h); }

// Pins the exact bytes for one entry, so a change to field order, option tags or the time encoding
// fails here first.
TEST(Contacts, EncodingOfOneEntry) {
  const Contacts c{{"al", Contact{"k", std::nullopt, {"1.2.3.4:5"}, -1}}};
  // count, nick, routing (some "k"), verified (none), endpoints, time (zig-zag -1)
  EXPECT_EQ(tosk_protocol::hex::encode(tosk_protocol::encode(c)),
            "01" "02616c" "01016b" "00" "0109312e322e332e343a35" "0101");
}

// Covers both extremes: a contact with both keys, an IPv6 and an IPv4 endpoint and a timestamp,
// and one with every field empty.
TEST(Contacts, SaveAndLoadRoundTrip) {
  TempHome home;
  const Env env = home.env();
  const Contacts c{{"alice", Contact{key_a, key_a, {"[::1]:7", "10.0.0.1:9"}, 1700000000000}},
                   {"bob", Contact{std::nullopt, std::nullopt, {}, std::nullopt}}};
  ASSERT_TRUE(save(c, env));
  // save must create the file as 0600 and its folder as 0700; a clean load afterwards logs
  // nothing.
  EXPECT_EQ(mode_of(storage::contacts_path(env)), 0600u);
  EXPECT_EQ(mode_of(storage::tosk_dir(env)), 0700u);
  LogCapture log;
  EXPECT_EQ(load(env), c);
  EXPECT_TRUE(log.taken().empty());
}

TEST(Contacts, LoadOutcomes) {
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // none: no file
    Contacts want;
    std::string log;  // expected line fragment, empty for none
  };
  // One entry with both keys and no endpoints, encoded by the current code.
  const Bytes current = tosk_protocol::encode(Contacts{{"al", Contact{key_a, key_a, {}, std::nullopt}}});
  // One stray byte after a current file is ignored without a log line, while v1_trailing below
  // shows that extra bytes after the older layout make the file count as corrupt.
  Bytes trailing = current;
  trailing.push_back(0xff);
  // Older layout: routing key, endpoints, time; no verified key.
  const Bytes v1 = hex("02" "02616c" "0103616263" "0109" "312e322e332e343a35" "0102"
                       "02626f" "00" "00" "00");
  // A current file with one entry holding both keys and no endpoints, its
  // last byte lost: byte for byte it also reads as the older layout, with
  // the verified key taken for an endpoint.
  Bytes cut_short = tosk_protocol::encode(Contacts{{"bob", Contact{key_a, key_a, {}, std::nullopt}}});
  cut_short.pop_back();
  Bytes v1_trailing = v1;
  v1_trailing.push_back(0x00);
  // A case with an empty log expects no line at all; otherwise exactly one line containing the
  // fragment. The older layout keeps the routing key but never fills the verified key, and its
  // migration line is INFO, not WARN. For duplicate nicks only the second entry's fields survive.
  const Case cases[] = {
      {"missing", std::nullopt, {}, ""},
      {"current", current, {{"al", Contact{key_a, key_a, {}, std::nullopt}}}, ""},
      {"current with trailing bytes", trailing, {{"al", Contact{key_a, key_a, {}, std::nullopt}}}, ""},
      {"later duplicate wins", hex("02" "0178" "00000000" "0178" "0101610000000"
                                   "0"),
       {{"x", Contact{"a", std::nullopt, {}, std::nullopt}}}, ""},
      {"older layout", v1,
       {{"al", Contact{"abc", std::nullopt, {"1.2.3.4:5"}, 1}}, {"bo", Contact{std::nullopt, std::nullopt, {}, std::nullopt}}},
       "[INFO] migrating contacts to the verified-key format; existing keys keep routing but are no longer "
       "treated as out-of-band verified, path="},
      {"current cut short", cut_short, {}, "[WARN] corrupt contacts.dat; using empty contacts, path="},
      {"older layout with trailing bytes", v1_trailing, {}, "[WARN] corrupt contacts.dat"},
      {"empty file", Bytes{}, {}, "[WARN] corrupt contacts.dat; using empty contacts, path="},
      {"random bytes", hex("05ff00ee"), {}, "[WARN] corrupt contacts.dat; using empty contacts, path="},
      {"bad option tag", hex("01" "0178" "02"), {}, "[WARN] corrupt contacts.dat"},
      {"invalid UTF-8 nick", hex("01" "01ff" "00000000"), {}, "[WARN] corrupt contacts.dat"},
  };
  // A fresh home per case, and the file is written only when the case has bytes, so "missing"
  // reads from a folder with no contacts file.
  for (const auto& c : cases) {
    TempHome home;
    const Env env = home.env();
    if (c.file) {
      ASSERT_TRUE(storage::write_file(storage::contacts_path(env), *c.file, env));
    }
    LogCapture log;
    EXPECT_EQ(load(env), c.want) << c.name;
    const auto lines = log.taken();
    if (c.log.empty()) {
      // On failure the first unexpected line is printed with the case name.
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << c.name << ": " << lines[0];
    }
    // The migration line must also report how many entries it carried over, two for v1.
    if (std::string_view(c.name) == "older layout") {
      EXPECT_NE(lines[0].find(", count=2"), std::string::npos);
    }
  }
}

// A damaged file is never saved over: one contact change would drop every
// contact and verification in it. Its bytes are kept aside once, and the
// refusal names the file and the copy.
TEST(Contacts, ADamagedFileIsNeverSavedOverAndNamesItsCopy) {
  // One entry with both keys, last byte cut off: the same damaged input as "current cut short"
  // above.
  Bytes cut = tosk_protocol::encode(Contacts{{"bob", Contact{key_a, key_a, {}, std::nullopt}}});
  cut.pop_back();
  struct Case {
    const char* name;
    std::optional<Bytes> bytes;  // none: a FIFO, which cannot be read
    const char* why;
  };
  const Case cases[] = {
      {"junk", hex("05ff00ee"), "it fits no known layout"},
      {"cut short", cut, "it fits no known layout"},
      {"a FIFO", std::nullopt, "not a regular file (a FIFO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Env env = home.env();
    const auto path = storage::contacts_path(env);
    if (c.bytes) {
      ASSERT_TRUE(storage::write_file(path, *c.bytes, env));
    } else {
      // mkfifo does not create parent folders, so the home folder is made first; write_file makes
      // it by itself in the other branch.
      ASSERT_TRUE(storage::create_home(env));
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    // The copy is expected beside the file, with ".bak" appended to the full name.
    auto bak = path;
    bak += ".bak";

    // open_book takes the path directly; a damaged file gives no contacts and a damage record
    // naming the file and the reason.
    const Book book = open_book(path);  // and does not hang
    EXPECT_TRUE(book.contacts.empty());
    ASSERT_TRUE(book.damage);
    EXPECT_EQ(book.damage->path, path);
    EXPECT_NE(book.damage->why.find(c.why), std::string::npos) << book.damage->why;
    const std::string told = book.damage->message();
    EXPECT_NE(told.find(path.string()), std::string::npos) << told;
    // Readable bytes are copied exactly, as 0600; a FIFO cannot be read, so no copy is made and no
    // .bak appears.
    if (c.bytes) {
      ASSERT_EQ(book.damage->copy, bak);
      EXPECT_EQ(storage::read_file(bak), *c.bytes);
      EXPECT_EQ(mode_of(bak), 0600u);
      EXPECT_NE(told.find("a copy is kept at " + bak.string()), std::string::npos) << told;
    } else {
      EXPECT_FALSE(book.damage->copy);
      EXPECT_FALSE(std::filesystem::exists(bak));
    }

    // Any save is refused with code "contacts_damaged" and a message naming the file, and the
    // damaged file or FIFO stays as it was.
    auto saved = save(Contacts{{"carol", Contact{}}}, env);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "contacts_damaged");
    EXPECT_NE(saved.error().message().find(path.string()), std::string::npos) << saved.error().message();
    if (c.bytes) {
      EXPECT_EQ(storage::read_file(path), *c.bytes);
    } else {
      EXPECT_TRUE(std::filesystem::is_fifo(path));
    }
    // Found again at the next start: the copy is not made twice.
    EXPECT_EQ(open_book(path).damage, book.damage);
    // "-1" is the suffix move_aside adds when the name is taken, so its absence shows the copy was
    // not made again.
    auto second = bak;
    second += "-1";
    EXPECT_FALSE(std::filesystem::exists(second));

    // Moved away, the list starts afresh.
    std::filesystem::remove(path);
    EXPECT_FALSE(open_book(path).damage);
    ASSERT_TRUE(save(Contacts{{"carol", Contact{}}}, env));
    EXPECT_EQ(load(env).size(), 1u);
  }
}

// A FIFO reached through load is a read failure, not a corrupt file: the warning says "cannot
// read" and carries the reason.
TEST(Contacts, AFileThatCannotBeReadIsLoggedAsEmpty) {
  TempHome home;
  const Env env = home.env();
  const auto path = storage::contacts_path(env);
  ASSERT_TRUE(storage::create_home(env));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  LogCapture log;
  EXPECT_TRUE(load(env).empty());  // and does not hang
  const auto lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] cannot read contacts.dat; using empty contacts, path=" + path.string()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("not a regular file (a FIFO)"), std::string::npos) << lines[0];
}

// The contacts path is a symlink to a file in the home root: load reads through it, save updates
// the target and leaves the link a link, and load_from reads the target directly.
TEST(Contacts, LinkedFileIsReadAndSavedThroughTheLink) {
  TempHome home;
  const Env env = home.env();
  ASSERT_TRUE(storage::create_home(env));
  const auto real = home.root() / "contacts.real";
  const Contacts before{{"bob", Contact{key_a, key_a, {}, std::nullopt}}};
  ASSERT_TRUE(storage::write_file(real, tosk_protocol::encode(before), env));
  std::filesystem::create_symlink(real, storage::contacts_path(env));
  EXPECT_EQ(load(env), before);
  const Contacts after{{"bob", Contact{key_a, key_a, {}, std::nullopt}}, {"carol", Contact{}}};
  ASSERT_TRUE(save(after, env));
  EXPECT_TRUE(std::filesystem::is_symlink(storage::contacts_path(env)));
  EXPECT_EQ(load_from(real), after);
}

// peer_key and verified_key apply the same rule; each case sets both fields to the same text.
TEST(Contacts, KeysDecodeOnlyFromSixtyFourHexDigits) {
  struct Case {
    std::optional<std::string> text;
    bool decodes;
  };
  // Variants of key_a: a non-hex last digit, a '+' inside, and 65 digits; key_a.substr(1) below
  // gives 63.
  std::string bad_digit = key_a, sign = key_a, longer = key_a;
  bad_digit[63] = 'g';
  sign[10] = '+';
  longer.push_back('0');
  const std::vector<Case> cases{{key_a, true},     {key_a_upper, true}, {key_a.substr(1), false},
                                {longer, false},   {bad_digit, false},  {sign, false},
                                {std::nullopt, false}};
  for (const auto& c : cases) {
    const Contact contact{c.text, c.text, {}, std::nullopt};
    EXPECT_EQ(contact.peer_key().has_value(), c.decodes) << c.text.value_or("none");
    EXPECT_EQ(contact.verified_key().has_value(), c.decodes) << c.text.value_or("none");
  }
  // Letter case of the hex digits does not matter: upper and lower text decode to equal keys.
  const Contact upper{key_a_upper, key_a_upper, {}, std::nullopt};
  const Contact lower{key_a, key_a, {}, std::nullopt};
  EXPECT_EQ(upper.peer_key(), lower.peer_key());
}

// is_verified_key decodes verified_key_hex and compares bytes. Upper- and lower-case text both
// match, one flipped bit does not, a routing key alone never counts, and text that is not a key
// never matches.
TEST(Contacts, VerifiedKeyIsComparedByBytes) {
  const auto key = tosk_protocol::PeerKey::from_hex(key_a);
  ASSERT_TRUE(key);
  auto other = *key;
  other.bytes[0] ^= 1;
  EXPECT_TRUE((Contact{std::nullopt, key_a_upper, {}, std::nullopt}.is_verified_key(*key)));
  EXPECT_TRUE((Contact{std::nullopt, key_a, {}, std::nullopt}.is_verified_key(*key)));
  EXPECT_FALSE((Contact{std::nullopt, key_a, {}, std::nullopt}.is_verified_key(other)));
  EXPECT_FALSE((Contact{key_a, std::nullopt, {}, std::nullopt}.is_verified_key(*key)));
  EXPECT_FALSE((Contact{std::nullopt, "not hex", {}, std::nullopt}.is_verified_key(*key)));
}

// to_contact copies the card's key text unchanged into both key fields, without lower-casing it,
// and leaves the endpoints and the timestamp empty.
TEST(Contacts, FromIdentityCard) {
  tosk_protocol::IdCard card{1, "alice", key_a_upper};
  auto c = to_contact(card);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->routing_key_hex, key_a_upper);  // the card's text as it came
  EXPECT_EQ(c->verified_key_hex, key_a_upper);
  EXPECT_TRUE(c->endpoints.empty());
  EXPECT_EQ(c->last_direct_ok_ts, std::nullopt);

  struct Bad {
    tosk_protocol::IdCard card;
    std::string error;
  };
  // Each bad card gives this exact error text: a version other than 1, an empty nick, or a
  // 62-digit key.
  for (const auto& b : {Bad{{2, "alice", key_a}, "unsupported id card version 2"},
                        Bad{{1, "", key_a}, "invalid nick: nick must not be empty"},
                        Bad{{1, "alice", key_a.substr(2)}, "invalid peer_key hex (expected 64 hex chars)"}}) {
    auto r = to_contact(b.card);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

}  // namespace
}  // namespace tosk_config::contacts
