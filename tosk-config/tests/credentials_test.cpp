/*
 * Tests the stored relay login. save encrypts the nick and token under a key built from the host
 * and user names and writes a hex blob. load opens it only with the same names, giving nothing for
 * damaged files and one warning for files it cannot read. Further tests fix how those names are
 * taken from the environment, that the key is clamped and depends on both names, and how
 * Config::relay_token chooses. Its choice is between the TOSK_RELAY_TOKEN variable and a stored
 * login that must belong to the settings' nick.
 */
#include "tosk_config/credentials.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tosk_config/config.h"
#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/hex.h"

namespace tosk_config::credentials {
namespace {

using testing::LogCapture;
using testing::mode_of;
using testing::TempHome;
using tosk_protocol::Bytes;

// An environment for host "box" and user "ann" unless other names are given; this is how the tests
// play another machine or user.
Env machine(const TempHome& home, std::string host = "box", std::string user = "ann") {
  return home.env({{"HOSTNAME", std::move(host)}, {"USER", std::move(user)}});
}

TEST(Credentials, RoundTripOnTheSameMachine) {
  TempHome home;
  const Env env = machine(home);
  ASSERT_TRUE(save("alice", "tok-123", env));
  EXPECT_EQ(mode_of(storage::credentials_path(env)), 0600u);
  EXPECT_EQ(mode_of(storage::tosk_dir(env)), 0700u);
  EXPECT_EQ(load(env), (StoredCredential{"alice", "tok-123"}));
}

TEST(Credentials, FileLayout) {
  TempHome home;
  const Env env = machine(home);
  ASSERT_TRUE(save("al", "t", env));
  const auto file = storage::read_file(storage::credentials_path(env));
  ASSERT_TRUE(file);
  // The file decodes as an EncryptedBlob whose hex text holds nonce, tag and ciphertext, here 2 ×
  // 45 = 90 characters.
  auto blob = tosk_protocol::decode<EncryptedBlob>(*file);
  ASSERT_TRUE(blob);
  // nonce 24 + tag 16 + plaintext (1+2 nick, 1+1 token)
  EXPECT_EQ(blob->blob_hex.size(), 2u * (24 + 16 + 5));
  // The stored hex is exactly what hex::encode gives for its own bytes, so each blob has one
  // spelling.
  EXPECT_EQ(blob->blob_hex, tosk_protocol::hex::encode(*tosk_protocol::hex::decode_vec(blob->blob_hex)));
  // Nothing of the login shows in the file.
  const std::string text(tosk_protocol::as_chars(*file));
  EXPECT_EQ(text.find("al"), std::string::npos);
}

// Every token a login takes is read back; one whose file would be over
// what `load` reads is refused, and the login stored before stays.
TEST(Credentials, ALoginTooLargeToReadBackIsNotSaved) {
  TempHome home;
  const Env env = machine(home);
  const std::string nick(tosk_protocol::nick_max_len, 'n');
  // The largest nick together with a max_token token still fits and reads back.
  ASSERT_TRUE(save(nick, std::string(max_token, 't'), env));
  EXPECT_EQ(load(env), (StoredCredential{nick, std::string(max_token, 't')}));
  ASSERT_TRUE(save("alice", "tok", env));

  // Hex doubles the size, so a token of credentials_file_limit / 2 bytes already yields a blob as
  // long as the limit before nonce, tag and nick are added. The save fails with "too_large" and
  // the earlier login still loads.
  const auto refused = save("alice", std::string(credentials_file_limit / 2, 't'), env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "too_large");
  EXPECT_EQ(load(env), (StoredCredential{"alice", "tok"}));
}

TEST(Credentials, FreshNonceEachSave) {
  TempHome home;
  const Env env = machine(home);
  ASSERT_TRUE(save("alice", "tok", env));
  const auto first = storage::read_file(storage::credentials_path(env));
  ASSERT_TRUE(save("alice", "tok", env));
  const auto second = storage::read_file(storage::credentials_path(env));
  // Two saves of the same login differ on disk because each draws a new nonce, yet the file still
  // decrypts.
  EXPECT_NE(first, second);
  EXPECT_EQ(load(env), (StoredCredential{"alice", "tok"}));
}

TEST(Credentials, AnotherMachineOrUserCannotOpen) {
  TempHome home;
  ASSERT_TRUE(save("alice", "tok", machine(home)));
  LogCapture log;
  // Another host, another user, or the same host in other letter case all fail to open, silently:
  // no log line.
  EXPECT_EQ(load(machine(home, "other-box")), std::nullopt);
  EXPECT_EQ(load(machine(home, "box", "bob")), std::nullopt);
  EXPECT_EQ(load(machine(home, "BOX")), std::nullopt);
  EXPECT_TRUE(log.taken().empty());
  EXPECT_EQ(load(machine(home)), (StoredCredential{"alice", "tok"}));
}

TEST(Credentials, MachineNames) {
  struct Case {
    Env::Vars vars;
    std::string host, user;
  };
  // HOSTNAME wins over COMPUTERNAME and USER over USERNAME, even when empty. A value that is not
  // valid UTF-8 is passed over for the other variable, and with no user variable the name is
  // "unknown".
  const Case cases[] = {
      {{{"HOSTNAME", "h"}, {"COMPUTERNAME", "c"}, {"USER", "u"}, {"USERNAME", "n"}}, "h", "u"},
      {{{"HOSTNAME", ""}, {"COMPUTERNAME", "c"}, {"USER", ""}, {"USERNAME", "n"}}, "", ""},  // empty counts
      {{{"HOSTNAME", "\xff"}, {"COMPUTERNAME", "c"}, {"USER", "\xff"}, {"USERNAME", "n"}}, "c", "n"},
      {{{"COMPUTERNAME", "c"}, {"USERNAME", "n"}}, "c", "n"},
      {{{"HOSTNAME", "h"}}, "h", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_host_name(Env(c.vars)), c.host);
    EXPECT_EQ(machine_user_name(Env(c.vars)), c.user);
  }
  // Without the variables the host name comes from /etc/hostname or the fallback.
  EXPECT_FALSE(machine_host_name(Env::fixed({})).ends_with("\n"));
}

TEST(Credentials, KeyIsClampedAndBoundToBothNames) {
  auto key = [](std::string host, std::string user) {
    auto s = machine_cipher(Env::fixed({{"HOSTNAME", std::move(host)}, {"USER", std::move(user)}}));
    const auto v = s.bytes().view();
    return Bytes(v.begin(), v.end());
  };
  const Bytes k = key("box", "ann");
  // The low three bits of the first byte are clear and the top two bits of the last byte are 01,
  // the usual Curve25519 clamping.
  EXPECT_EQ(k[0] & 7, 0);
  EXPECT_EQ(k[31] & 0xc0, 0x40);
  // The same names always give the same key, and a changed user name gives a different one.
  EXPECT_EQ(k, key("box", "ann"));
  EXPECT_NE(k, key("box", "ann2"));
  // The separator keeps "bo"+"xann" apart from "box"+"ann".
  EXPECT_NE(k, key("bo", "xann"));
}

TEST(Credentials, DamagedFilesGiveNothing) {
  TempHome home;
  const Env env = machine(home);
  // Wraps arbitrary hex text in a well-formed EncryptedBlob, so each case damages only the blob
  // contents.
  auto blob_file = [](std::string hex) { return tosk_protocol::encode(EncryptedBlob{std::move(hex)}); };
  ASSERT_TRUE(save("alice", "tok", env));
  auto good = *storage::read_file(storage::credentials_path(env));
  Bytes flipped = good;
  // Changes the final byte of a good file between '0' and '1'; this one-character change must be
  // rejected.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  Bytes trailing = good;
  trailing.push_back('!');

  // Each must give nullopt. 48 hex digits are a 24-byte nonce with no tag, and 48 + 30 digits
  // leave 15 bytes, one short of the 16-byte tag.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"not a blob", {0x05, 'a'}},
      {"odd hex", blob_file("abc")},
      {"not hex", blob_file("zz")},
      {"exactly a nonce", blob_file(std::string(48, '0'))},
      {"nonce and short tag", blob_file(std::string(48 + 30, '0'))},
      {"tampered", flipped},
  };
  for (const auto& [name, bytes] : cases) {
    ASSERT_TRUE(storage::write_file(storage::credentials_path(env), bytes, env));
    EXPECT_EQ(load(env), std::nullopt) << name;
  }
  ASSERT_TRUE(storage::write_file(storage::credentials_path(env), trailing, env));
  EXPECT_EQ(load(env), (StoredCredential{"alice", "tok"}));  // bytes after the blob are ignored
}

TEST(Credentials, HugeOrSpecialFileGivesNothingWithAWarningNamingIt) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    std::string error;
  };
  // A sparse 64 GiB file (64 << 30 = 68719476736 bytes) takes no disk space but is far over the
  // 65536-byte limit, and a folder is not a regular file. Each gives no login and exactly one
  // warning naming the path and the read error.
  const Case cases[] = {
      {"sparse 64 GiB",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << "";
         std::filesystem::resize_file(p, std::uint64_t{64} << 30);
       },
       "file of 68719476736 bytes, above the limit of 65536"},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
       "not a regular file (a folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Env env = machine(home);
    ASSERT_TRUE(storage::create_home(env));
    const auto path = storage::credentials_path(env);
    c.make(path);
    LogCapture log;
    EXPECT_EQ(load(env), std::nullopt);
    EXPECT_EQ(log.count("[WARN] cannot read credentials.dat; no stored login, path=" + path.string() +
                        ", error=read " + path.string() + ": " + c.error),
              1u);
  }
}

TEST(Credentials, ClearIsQuiet) {
  TempHome home;
  const Env env = machine(home);
  // clear on a missing file is harmless; after a save it removes the file and nothing loads.
  clear(env);
  ASSERT_TRUE(save("alice", "tok", env));
  clear(env);
  EXPECT_FALSE(std::filesystem::exists(storage::credentials_path(env)));
  EXPECT_EQ(load(env), std::nullopt);
}

TEST(Credentials, RelayTokenPrecedence) {
  TempHome home;
  Config alice;
  alice.nick = "alice";
  // No stored login gives nothing, and a stored one is used. A non-empty TOSK_RELAY_TOKEN wins
  // over it, and an empty or non-UTF-8 variable is ignored.
  EXPECT_EQ(alice.relay_token(machine(home)), std::nullopt);
  ASSERT_TRUE(save("alice", "stored", machine(home)));
  EXPECT_EQ(alice.relay_token(machine(home)), "stored");
  EXPECT_EQ(alice.relay_token(home.env({{"HOSTNAME", "box"}, {"USER", "ann"}, {"TOSK_RELAY_TOKEN", "env"}})), "env");
  EXPECT_EQ(alice.relay_token(home.env({{"HOSTNAME", "box"}, {"USER", "ann"}, {"TOSK_RELAY_TOKEN", ""}})), "stored");
  EXPECT_EQ(alice.relay_token(home.env({{"HOSTNAME", "box"}, {"USER", "ann"}, {"TOSK_RELAY_TOKEN", "\xff"}})),
            "stored");
  // Renamed host: the stored login no longer opens.
  EXPECT_EQ(alice.relay_token(machine(home, "renamed")), std::nullopt);
  // A stored empty token counts as no token.
  ASSERT_TRUE(save("alice", "", machine(home)));
  EXPECT_EQ(alice.relay_token(machine(home)), std::nullopt);
}

// A crash between the two writes of a sign-in leaves the settings naming one
// user and the stored login another: that token is never used.
TEST(Credentials, RelayTokenOnlyForTheSettingsNick) {
  TempHome home;
  ASSERT_TRUE(save("alice", "alice-token", machine(home)));
  struct Case {
    std::optional<std::string> nick;
    std::optional<std::string> token;
  };
  // Matching is exact: "Alice" does not match "alice", and a missing nick matches nothing. Each
  // refusal logs the warning once; a match logs nothing.
  const Case cases[] = {
      {"alice", "alice-token"},
      {"bob", std::nullopt},
      {"Alice", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.nick = c.nick;
    LogCapture log;
    EXPECT_EQ(cfg.relay_token(machine(home)), c.token) << c.nick.value_or("(none)");
    EXPECT_EQ(log.count("[WARN] the stored login belongs to another nick than the settings"), c.token ? 0u : 1u);
  }
  // The environment's token is the user's explicit choice and still wins.
  Config bob;
  bob.nick = "bob";
  EXPECT_EQ(bob.relay_token(home.env({{"HOSTNAME", "box"}, {"USER", "ann"}, {"TOSK_RELAY_TOKEN", "env"}})), "env");
}

}  // namespace
}  // namespace tosk_config::credentials
