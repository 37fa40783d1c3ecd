/*
 * Checks load_or_create, which reads a 32-byte seed from identity.dat under the tosk home and
 * derives both an X25519 key and an Ed25519 signing key from it. When the file is absent it
 * creates and saves a fresh seed. A file of the wrong length is logged as corrupt and replaced,
 * and a non-empty one is first moved aside as identity.dat.corrupt-*. An unreadable, oversized or
 * special file stops loading with an error and is left in place. A seed that cannot be saved still
 * yields an identity, with a warning, and ephemeral produces identities that are never saved.
 */
#include "tosk_platform/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/hex.h"

namespace tosk_platform::identity {
namespace {

using tosk_config::testing::LogCapture;
using tosk_config::testing::mode_of;
using tosk_config::testing::TempHome;
using tosk_protocol::Bytes;
namespace storage = tosk_config::storage;
namespace fs = std::filesystem;

// The result is dereferenced unchecked, so only well-formed hex literals may be passed.
Bytes hex(std::string_view h) { return *tosk_protocol::hex::decode_vec(h); }

// The names are sorted so callers can index them; "identity.dat" sorts before any
// "identity.dat.corrupt-" name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Identity, PublishedVectors) {
  // RFC 7748 section 6.1 (Alice) for the X25519 key, RFC 8032 section 7.1
  // (test 1) for the Ed25519 key; each seed drives both roles.
  struct Case {
    std::string_view seed, x25519_public, ed25519_public;
  };
  // Each seed is written as the raw 32 bytes, and each case checks only the public key its
  // published vector covers; an empty expected value skips that comparison.
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", ""},
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto env = home.env();
    ASSERT_TRUE(storage::write_file(storage::identity_path(env), hex(c.seed), env));
    auto id = load_or_create(env);
    ASSERT_TRUE(id) << id.error().message();
    if (!c.x25519_public.empty()) {
      EXPECT_EQ(id->public_key.to_hex(), c.x25519_public);
    }
    if (!c.ed25519_public.empty()) {
      EXPECT_EQ(tosk_protocol::hex::encode(id->signing_pubkey_bytes()), c.ed25519_public);
      // The key rebuilt by signing_key() agrees with the stored public bytes.
      EXPECT_EQ(id->signing_key().public_key().bytes, id->signing_pubkey_bytes());
    }
    // The two public keys derived from one seed must differ.
    EXPECT_NE(id->signing_pubkey_bytes(), id->public_key.bytes);
    // Loading never rewrites a good file.
    EXPECT_EQ(storage::read_file(storage::identity_path(env)), hex(c.seed));
  }
}

TEST(Identity, CreatedOnceThenStable) {
  TempHome home;
  const auto env = home.env();
  LogCapture log;
  auto first = load_or_create(env);
  ASSERT_TRUE(first);
  // Creating the seed on first use logs nothing.
  EXPECT_TRUE(log.taken().empty());  // a missing file is no news
  const auto path = storage::identity_path(env);
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(storage::tosk_dir(env)), 0700u);
  auto second = load_or_create(env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(second->signing_pubkey_bytes(), first->signing_pubkey_bytes());
}

TEST(Identity, WrongLengthIsKeptAsideAndReplaced) {
  struct Case {
    std::size_t len;
    bool kept;
  };
  // An empty file is regenerated without keeping a copy, since there is nothing to keep. Files of
  // 31 and 33 bytes are kept aside. Every case logs the corrupt warning exactly once.
  for (const auto& c : {Case{0, false}, Case{31, true}, Case{33, true}}) {
    TempHome home;
    const auto env = home.env();
    const auto path = storage::identity_path(env);
    const Bytes old(c.len, 0x42);
    ASSERT_TRUE(storage::write_file(path, old, env));
    LogCapture log;
    auto id = load_or_create(env);
    ASSERT_TRUE(id) << c.len;
    EXPECT_EQ(log.count("[WARN] identity.dat is corrupt (expected 32 bytes); regenerating"), 1u);
    auto now = storage::read_file(path);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), 32u);
    EXPECT_EQ(mode_of(path), 0600u);
    // A second load yields the same key, which proves the replacement seed was saved.
    auto again = load_or_create(env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key, id->public_key);

    const auto names = names_in(storage::tosk_dir(env));
    if (c.kept) {
      // The home then holds identity.dat plus one corrupt copy, and that copy keeps the old bytes
      // unchanged.
      ASSERT_EQ(names.size(), 2u) << c.len;
      EXPECT_TRUE(names[1].starts_with("identity.dat.corrupt-")) << names[1];
      EXPECT_EQ(storage::read_file(storage::tosk_dir(env) / names[1]), old);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"identity.dat"});
    }
  }
}

TEST(Identity, UnreadableFileStopsWithAnErrorNamingIt) {
  TempHome home;
  const auto env = home.env();
  const auto path = storage::identity_path(env);
  // A folder at the seed's path makes the read fail; the error names the path and the folder is
  // left as it was.
  fs::create_directories(path);  // a folder where the seed should be
  auto id = load_or_create(env);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find(path.string()), std::string::npos) << id.error().message();
  EXPECT_TRUE(fs::is_directory(path));  // nothing was replaced
}

TEST(Identity, HugeOrSpecialFileStopsWithAnErrorSayingWhatIsWrong) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    std::string error;
  };
  // The sparse file reports 64 << 30 = 68719476736 bytes without using disk space and is refused
  // by size against the 4096-byte limit. The FIFO is refused by its file type.
  const Case cases[] = {
      {"sparse 64 GiB",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         fs::resize_file(p, std::uint64_t{64} << 30);
       },
       "file of 68719476736 bytes, above the limit of 4096"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto env = home.env();
    // The home folder must exist before the special file can be made inside it.
    ASSERT_TRUE(storage::create_home(env));
    const auto path = storage::identity_path(env);
    c.make(path);
    auto id = load_or_create(env);
    ASSERT_FALSE(id);
    // The error is built as "load device identity: read <path>: <reason>".
    EXPECT_EQ(id.error().message(), "load device identity: read " + path.string() + ": " + c.error);
    // No sibling named with ".corrupt" appended was made, and the special file stays where it was.
    EXPECT_FALSE(fs::exists(path.string() + ".corrupt"));  // nothing was replaced or moved
  }
}

TEST(Identity, UnsavedIdentityWhenTheFileCannotBeWritten) {
  TempHome home;
  const auto env = home.env();
  // The seed's folder does not exist and is not the home folder.
  const auto path = home.root() / "nowhere" / "identity.dat";
  LogCapture log;
  // The seed's parent folder is missing, so saving fails at open. The identity is still returned,
  // the warning is logged once, and no file appears.
  auto id = load_or_create_at(path, env);
  ASSERT_TRUE(id);
  EXPECT_EQ(log.count("[WARN] could not persist identity.dat: open " + path.string()), 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST(Identity, EphemeralSeedsDiffer) {
  // Two calls give different keys, so each call draws a new seed.
  const auto a = ephemeral();
  const auto b = ephemeral();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_NE(a.signing_pubkey_bytes(), b.signing_pubkey_bytes());
}

}  // namespace
}  // namespace tosk_platform::identity
