// The prekey vault: loading, rotating and rewriting signed-prekey.dat, and
// minting bundles with their one-time prekeys.
#include "tosk_daemon/relay/prekey_vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "one_time_pool_home.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/prekey.h"

namespace tosk_daemon::prekeys {
namespace {

namespace crypto = tosk_protocol::crypto;
using tosk_config::testing::LogCapture;
using tosk_config::testing::TempHome;
using tosk_protocol::Bytes;
using tosk_protocol::ByteView;

// A fixed clock, so that the ages and created stamps in these tests are exact.
constexpr std::uint64_t now = 1'700'000'000;

Bytes key_bytes(std::uint8_t fill) { return Bytes(32, fill); }

// Builds a 72-byte signed-prekey.dat record: the 32-byte current key, then created as 8
// little-endian bytes, then the 32-byte previous key, where all zeros means there is none.
Bytes record(ByteView current, std::uint64_t created, ByteView previous) {
  Bytes out(current.begin(), current.end());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(created >> (8 * i)));
  out.insert(out.end(), previous.begin(), previous.end());
  return out;
}

Bytes bytes_of(const Secret<32>& s) { return Bytes(s.view().begin(), s.view().end()); }

// Reads bytes 32..39 back as a little-endian number, starting from the most significant byte; for
// example, file[32] = 0x08 with the other bytes zero gives 8.
std::uint64_t created_in(const Bytes& file) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | file[32 + i];
  return v;
}

// Gives each case a fresh temporary home. load records a test failure and returns nullptr when
// loading fails, so callers need ASSERT_TRUE before they dereference the result.
struct World {
  TempHome home;
  std::filesystem::path path() const { return home.tosk_home() / "signed-prekey.dat"; }
  void put(const Bytes& b) const { tosk_protocol::testing::write_file(path(), b); }
  Bytes file() const { return tosk_protocol::testing::read_file(path()); }
  std::unique_ptr<PrekeyVault> load(std::uint64_t at = now) const {
    auto v = PrekeyVault::load_or_create_at(path(), at, home.env());
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v ? std::move(*v) : nullptr;
  }
};

using tosk_test::one_time_pool::PoolHome;

// Counts how many keys of a also occur in b, with a linear search for each key; a repeated key in
// a is counted each time it appears.
std::size_t shared_keys(const std::vector<PeerKey>& a, const std::vector<PeerKey>& b) {
  return static_cast<std::size_t>(
      std::count_if(a.begin(), a.end(), [&](const PeerKey& k) { return std::find(b.begin(), b.end(), k) != b.end(); }));
}

// Rotation is due when created is 0, when created lies after now, or when the key is at least
// 604800 s old. For example, created 1 at time 604800 is 604799 s old and not due, while at 604801
// it is exactly 604800 s old and due.
TEST(PrekeyVault, RotationDueBoundaries) {
  struct Case {
    std::uint64_t created, now;
    bool due;
  } cases[] = {
      {0, now, true},
      {now + 1, now, true},
      {now, now, false},
      {now - 604799, now, false},
      {now - 604800, now, true},
      {1, 604800, false},
      {1, 604801, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rotation_due(c.created, c.now), c.due) << c.created << " at " << c.now;
}

// No usable record: a fresh key made now, no previous, 72 bytes written at
// once with the last 32 zero.
TEST(PrekeyVault, UnusableFileGivesFreshKeyWithWarning) {
  // Used only by the last case, to show that a previous key is dropped when the current key is all
  // zero.
  const Bytes old_prev = key_bytes(0x22);
  struct Case {
    const char* name;
    std::optional<Bytes> content;  // none: no file
    const char* warning;           // nullptr: none expected
  } cases[] = {
      {"missing", std::nullopt, nullptr},
      {"71 bytes", Bytes(71, 0x11), "signed-prekey.dat is corrupt (wrong length); regenerating"},
      {"73 bytes", Bytes(73, 0x11), "signed-prekey.dat is corrupt (wrong length); regenerating"},
      {"empty", Bytes{}, "signed-prekey.dat is corrupt (wrong length); regenerating"},
      {"all zero", Bytes(72, 0), "signed-prekey.dat holds no key; regenerating"},
      {"zero key, previous set", record(Bytes(32, 0), now - 10, old_prev),
       "signed-prekey.dat holds no key; regenerating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.content) w.put(*c.content);
    // The capture starts after the file is written and before loading, so it counts only what the
    // load logs.
    LogCapture logs;
    auto vault = w.load();
    ASSERT_TRUE(vault);

    // The bare word "regenerating" must appear exactly once, so a bad file gives one warning and a
    // missing file gives none.
    EXPECT_EQ(logs.count("regenerating"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u);
    }
    EXPECT_EQ(logs.count("aged out"), 0u);

    const Bytes file = w.file();
    ASSERT_EQ(file.size(), 72u);
    EXPECT_FALSE(crypto::is_zero(ByteView(file).subspan(0, 32)));
    EXPECT_EQ(created_in(file), now);
    // Bytes 40..71 are the previous-key slot, and all zeros there means no previous key.
    EXPECT_TRUE(crypto::is_zero(ByteView(file).subspan(40, 32)));
    // The new record is written readable and writable by its owner only.
    EXPECT_EQ(tosk_config::testing::mode_of(w.path()), 0600u);

    EXPECT_EQ(vault->signed_created(), now);
    auto secrets = vault->signed_secrets();
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(bytes_of(secrets[0]), Bytes(file.begin(), file.begin() + 32));
  }
}

TEST(PrekeyVault, StoredRecordIsKeptOrRotated) {
  const Bytes cur = key_bytes(0x33);
  const Bytes prev = key_bytes(0x44);
  struct Case {
    const char* name;
    std::uint64_t created;
    bool with_previous;
    bool rotates;
  } cases[] = {
      {"604799 s old", now - 604799, false, false},
      {"604799 s old with previous", now - 604799, true, false},
      {"1 s old", now - 1, true, false},
      {"604800 s old", now - 604800, true, true},
      {"created 0", 0, false, true},
      {"created in the future", now + 1, true, true},
      {"far future", ~std::uint64_t{0}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The largest created value cannot be taken as in range by the age arithmetic, so it must also
    // rotate.
    const Bytes stored = record(cur, c.created, c.with_previous ? prev : Bytes(32, 0));
    w.put(stored);
    LogCapture logs;
    auto vault = w.load();
    ASSERT_TRUE(vault);
    EXPECT_EQ(logs.count("regenerating"), 0u);
    EXPECT_EQ(logs.count("signed prekey aged out; rotating"), c.rotates ? 1u : 0u);

    const Bytes file = w.file();
    ASSERT_EQ(file.size(), 72u);
    auto secrets = vault->signed_secrets();
    // Rotation moves the stored current key into the previous slot and makes a new current key
    // stamped now; any older previous key is lost.
    if (c.rotates) {
      // A new current key made now; the old current is the previous one and
      // the older previous is gone.
      EXPECT_NE(Bytes(file.begin(), file.begin() + 32), cur);
      EXPECT_EQ(created_in(file), now);
      EXPECT_EQ(Bytes(file.begin() + 40, file.end()), cur);
      ASSERT_EQ(secrets.size(), 2u);
      EXPECT_EQ(bytes_of(secrets[1]), cur);
    } else {
      // A record that is still valid is left byte for byte as it was loaded.
      EXPECT_EQ(file, stored) << "written back unchanged";
      ASSERT_EQ(secrets.size(), c.with_previous ? 2u : 1u);
      EXPECT_EQ(bytes_of(secrets[0]), cur);
      if (c.with_previous) {
        EXPECT_EQ(bytes_of(secrets[1]), prev);
      }
    }
  }
}

TEST(PrekeyVault, UnreadableFileIsReportedAndLeftAlone) {
  World w;
  // A directory at the file's path cannot be read as a record. Loading fails with an error that
  // names the step, and the directory is not removed or replaced.
  std::filesystem::create_directories(w.path());  // a folder where the file should be
  auto vault = PrekeyVault::load_or_create_at(w.path(), now, w.home.env());
  ASSERT_FALSE(vault.has_value());
  EXPECT_NE(vault.error().message().find("load signed-prekey.dat"), std::string::npos) << vault.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(w.path()));
}

TEST(PrekeyVault, HugeFileIsRefusedNamingItInsteadOfBeingRead) {
  World w;
  std::filesystem::create_directories(w.path().parent_path());
  tosk_protocol::testing::write_file(w.path(), Bytes{});
  // Resizing an empty file creates a sparse file of 64 << 30 = 68719476736 bytes without writing
  // its data. The error quotes that size against the 4096-byte limit, and the unchanged size
  // afterwards shows the file was neither read nor overwritten.
  std::filesystem::resize_file(w.path(), std::uint64_t{64} << 30);  // sparse
  auto vault = PrekeyVault::load_or_create_at(w.path(), now, w.home.env());
  ASSERT_FALSE(vault.has_value());
  EXPECT_EQ(vault.error().message(), "load signed-prekey.dat: read " + w.path().string() +
                                         ": file of 68719476736 bytes, above the limit of 4096");
  EXPECT_EQ(std::filesystem::file_size(w.path()), std::uint64_t{64} << 30);
}

TEST(PrekeyVault, FailedPersistIsLoggedAndTheVaultGoesOn) {
  tosk_protocol::testing::TempDir tmp;
  // The record's parent is a regular file, so the write cannot succeed. persist only logs the
  // failure, and the key stays usable in memory.
  tosk_protocol::testing::write_file(tmp.path() / "not-a-folder", Bytes{1});
  const auto path = tmp.path() / "not-a-folder" / "signed-prekey.dat";
  PrekeyVault vault(path, SignedPrekey{crypto::random_secret<32>(), now}, std::nullopt,
                    tosk_config::Env::fixed({{"TOSK_HOME", tmp.path().string()}}));
  LogCapture logs;
  vault.persist();
  EXPECT_EQ(logs.count("could not persist signed-prekey.dat: "), 1u);
  EXPECT_EQ(vault.signed_secrets().size(), 1u);
}

TEST(PrekeyVault, BundleIsSignedAndCarriesFreshOneTimeKeys) {
  // in_memory gives a vault that mint_bundle is willing to publish from.
  auto vault = PrekeyVault::in_memory(now);
  const auto device = crypto::X25519Secret::generate().public_key();
  const auto signer = crypto::Ed25519SigningKey::generate();
  // The bundle carries the device key and the public half of the signing key as given, and its
  // signature must verify.
  const PrekeyBundle b = *vault->mint_bundle(device, signer, now + 5);

  EXPECT_EQ(b.device_key, device);
  EXPECT_EQ(b.sign_key, signer.public_key().bytes);
  EXPECT_EQ(b.signed_prekey, vault->signed_public());
  EXPECT_TRUE(tosk_protocol::prekey::verify_bundle(b).has_value());
  ASSERT_EQ(b.one_time.size(), one_time_per_bundle);
  EXPECT_EQ(vault->one_time_count(), one_time_per_bundle);

  // Each one-time secret matches its public key and can be taken once.
  auto secret = vault->take_one_time(b.one_time[7]);
  ASSERT_TRUE(secret);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), b.one_time[7]);
  EXPECT_FALSE(vault->take_one_time(b.one_time[7]));
  EXPECT_FALSE(vault->take_one_time(device));
  EXPECT_EQ(vault->one_time_count(), one_time_per_bundle - 1);
}

// The relay replaces its whole pool with each bundle and may have handed any
// key of the last one to a sender already: every sign-in publishes fresh
// keys, whatever was used since, across restarts too, and the pool grows by
// one bundle each time.
TEST(PrekeyVault, EveryBundleIsFreshAndNoKeyIsOfferedTwice) {
  // Six sign-ins, each with the stamp now + sign_in. The reload at the fourth makes the remaining
  // three mint from the pool as it was saved, not from memory.
  PoolHome w;
  auto vault = w.load();
  std::vector<std::vector<PeerKey>> bundles;
  for (int sign_in = 0; sign_in < 6; ++sign_in) {
    if (sign_in == 3) vault = w.load(now + 3);  // a restart between two sign-ins
    bundles.push_back(w.mint(*vault, now + sign_in));
    ASSERT_EQ(bundles.back().size(), one_time_per_bundle);
    // One message opened from the newest bundle, none from the others.
    ASSERT_TRUE(vault->take_one_time(bundles.back()[0]));
    vault->retire_one_time(bundles.back()[0]);
  }
  for (std::size_t a = 0; a < bundles.size(); ++a) {
    std::vector<PeerKey> unique = bundles[a];
    std::sort(unique.begin(), unique.end());
    // std::unique returns end only when no two sorted keys are equal, so no key repeats within a
    // bundle.
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << a;
    for (std::size_t b = a + 1; b < bundles.size(); ++b) EXPECT_EQ(shared_keys(bundles[a], bundles[b]), 0u) << a << b;
  }
  EXPECT_EQ(vault->one_time_bundles(), bundles.size());
  EXPECT_EQ(vault->one_time_count(), bundles.size() * (one_time_per_bundle - 1));
  EXPECT_EQ(w.load(now + 6)->one_time_count(), bundles.size() * (one_time_per_bundle - 1));
}

// A key opens one message: the first open takes it, and once that message
// is kept its secret is gone from the pool file, where its record is now
// zeros; a second envelope naming it finds nothing, now or after a restart.
TEST(PrekeyVault, AKeyOpensOneMessageAndItsSecretLeavesTheFileWhenItIsUsed) {
  PoolHome w;
  auto vault = w.load();
  const auto bundle = w.mint(*vault);
  // Index 42 is an arbitrary key from the middle of the bundle, so it requires one_time_per_bundle
  // to exceed 42.
  const PeerKey k = bundle[42];
  auto secret = vault->take_one_time(k);
  ASSERT_TRUE(secret);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(secret->clone()).public_key(), k);
  const Bytes before = w.pool_bytes();
  // Taking removes the key only from memory; its secret stays in the pool file until
  // retire_one_time.
  EXPECT_TRUE(tosk_test::one_time_pool::holds_bytes(before, secret->view())) << "taken, not yet kept";
  EXPECT_FALSE(vault->take_one_time(k)) << "a second envelope sealed to it";

  vault->retire_one_time(k);
  const Bytes after = w.pool_bytes();
  EXPECT_FALSE(tosk_test::one_time_pool::holds_bytes(after, secret->view()));
  EXPECT_FALSE(tosk_test::one_time_pool::holds_bytes(after, k.bytes));
  // Retiring overwrites the key's record with zeros in place, so the file keeps its length. The
  // changed bytes must all fall within one record's length, so no neighbouring record is touched.
  ASSERT_EQ(after.size(), before.size()) << "zeroed in place";
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i]) changed.push_back(i);
  }
  ASSERT_FALSE(changed.empty());
  EXPECT_LT(changed.back() - changed.front(), pool_record_len) << "one record changed, nothing around it";
  EXPECT_FALSE(vault->take_one_time(k));
  // A reload still refuses the retired key and counts every other key of the bundle.
  auto again = w.load(now + 1);
  EXPECT_FALSE(again->take_one_time(k));
  EXPECT_EQ(again->one_time_count(), one_time_per_bundle - 1);
}

// A key loaded one second short of its window rotates at the first bundle
// after the window ends; the rotation is written at once.
TEST(PrekeyVault, BundleRotatesAnAgedKeyAndPersists) {
  World w;
  const Bytes cur = key_bytes(0x55);
  // Created 604799 s before now, so the key is one second short of its window: loading at now
  // keeps it, and at now + 1 it is exactly 604800 s old and due.
  w.put(record(cur, now - 604799, Bytes(32, 0)));
  auto vault = w.load(now);
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->signed_secrets().size(), 1u);

  const auto device = crypto::X25519Secret::generate().public_key();
  const auto signer = crypto::Ed25519SigningKey::generate();
  LogCapture logs;
  const auto b = *vault->mint_bundle(device, signer, now + 1);
  EXPECT_EQ(logs.count("rotated signed prekey; previous retained for one window"), 1u);
  EXPECT_TRUE(tosk_protocol::prekey::verify_bundle(b).has_value());

  auto secrets = vault->signed_secrets();
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(bytes_of(secrets[1]), cur);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(secrets[0].clone()).public_key(), b.signed_prekey);

  const Bytes file = w.file();
  ASSERT_EQ(file.size(), 72u);
  EXPECT_EQ(bytes_of(secrets[0]), Bytes(file.begin(), file.begin() + 32));
  // The rotated record is written at once, stamped with the mint time and holding the old key in
  // the previous slot.
  EXPECT_EQ(created_in(file), now + 1);
  EXPECT_EQ(Bytes(file.begin() + 40, file.end()), cur);

  // Not due again within the new window.
  LogCapture again;
  // Only one second into the new window, so no second rotation and no log line.
  vault->mint_bundle(device, signer, now + 2);
  EXPECT_EQ(again.count("rotated signed prekey"), 0u);
}

// Openers take and spend one-time prekeys while bundles are minted and
// written: every take is answered, no bundle carries a key of another, and
// memory and file agree afterwards.
TEST(PrekeyVault, TakingWhileMintingLosesAndRepeatsNothing) {
  PoolHome w;
  auto vault = w.load();
  const auto first = w.mint(*vault);
  std::vector<std::vector<PeerKey>> bundles;
  std::atomic<std::size_t> spent{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    // Three threads race to take every key of the first bundle. Each key can be taken by only one
    // of them, so the successful takes add up to exactly the size of the first bundle, while the
    // main thread mints five more bundles.
    takers.emplace_back([&] {
      for (const auto& k : first) {
        if (vault->take_one_time(k)) {
          vault->retire_one_time(k);
          ++spent;
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) bundles.push_back(w.mint(*vault, now + 1 + i));
  for (auto& t : takers) t.join();
  EXPECT_EQ(spent.load(), first.size()) << "each key of the first bundle opened one message, whoever came first";
  // The reload at now + 10 reads the pool file written during the race. It must hold every key of
  // the five new bundles, none of the first bundle's retired keys, and nothing else.
  auto reloaded = w.load(now + 10);
  for (std::size_t a = 0; a < bundles.size(); ++a) {
    ASSERT_EQ(bundles[a].size(), one_time_per_bundle);
    EXPECT_EQ(shared_keys(bundles[a], first), 0u);
    for (std::size_t b = a + 1; b < bundles.size(); ++b) EXPECT_EQ(shared_keys(bundles[a], bundles[b]), 0u);
    for (const auto& k : bundles[a]) {
      EXPECT_TRUE(vault->holds_one_time(k));
      EXPECT_TRUE(reloaded->holds_one_time(k)) << "the file agrees";
    }
  }
  for (const auto& k : first) EXPECT_FALSE(reloaded->holds_one_time(k));
  EXPECT_EQ(reloaded->one_time_count(), bundles.size() * one_time_per_bundle);
}

// A signed prekey is published only once signed-prekey.dat holds it: a new
// key that cannot be written, a rotation that cannot be written (published
// once the write succeeds), and a key held in memory only beside a file that
// could not be read.
TEST(PrekeyVault, ASignedPrekeyNotOnDiskIsNeverPublished) {
  const auto device = crypto::X25519Secret::generate().public_key();
  const auto signer = crypto::Ed25519SigningKey::generate();
  {
    // Nothing there to read, and no folder can be made there, not even by root.
    tosk_protocol::testing::TempDir tmp;
    // Nothing exists there to load, so the vault starts with a new key it cannot write. Loading
    // still succeeds, but the vault must refuse to mint a bundle.
    auto v = PrekeyVault::load_or_create_at("/proc/self/tosk-no-such-folder/signed-prekey.dat", now,
                                            tosk_config::Env::fixed({{"TOSK_HOME", tmp.path().string()}}));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE((*v)->mint_bundle(device, signer, now)) << "a new key that was never written";
  }
  {
    World w;
    const Bytes cur = key_bytes(0x55);
    // Created a full window before now and loaded at now - 1, so the key is one second short of
    // due and kept. The mint at now makes it due.
    w.put(record(cur, now - rotation_window_secs, Bytes(32, 0)));
    auto v = w.load(now - 1);
    ASSERT_TRUE(v);
    // The file turns unwritable (a folder in its place) before the rotation.
    std::filesystem::remove(w.path());
    // A directory with an entry inside now sits at the file's path, so the rotation's write fails.
    // Minting returns an error mentioning "not on disk", and both the new key and the old one
    // still open messages.
    tosk_protocol::testing::write_file(w.path() / "x", Bytes{1});
    auto refused = v->mint_bundle(device, signer, now);
    ASSERT_FALSE(refused) << "a rotated key that is not on disk";
    EXPECT_NE(refused.error().message().find("not on disk"), std::string::npos) << refused.error().message();
    EXPECT_EQ(v->signed_secrets().size(), 2u) << "both keys still open messages";

    std::filesystem::remove_all(w.path());
    // With the obstacle removed, the next mint writes the rotated record and publishes the key
    // that is now on disk.
    auto b = v->mint_bundle(device, signer, now + 1);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->signed_prekey, v->signed_public());
    const Bytes file = w.file();
    ASSERT_EQ(file.size(), record_len);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), bytes_of(v->signed_secrets()[0]));
  }
  {
    // unsaved keeps its key in memory only, so it is never published.
    auto v = PrekeyVault::unsaved(now);
    EXPECT_FALSE(v->mint_bundle(device, signer, now));
    EXPECT_EQ(v->signed_secrets().size(), 1u);
  }
}

TEST(PrekeyVault, RecordRoundTrip) {
  auto cur = crypto::random_secret<32>();
  auto prev = crypto::random_secret<32>();
  // Runs once with no previous key (nullptr) and once with a previous key, so that both the empty
  // and the filled previous slot are decoded.
  for (const Secret<32>* p : std::array<const Secret<32>*, 2>{nullptr, &prev}) {
    auto bytes = encode_record(cur, 0x0102030405060708, p);
    auto rec = read_record(ByteView(bytes.view()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(bytes_of(rec->current), bytes_of(cur));
    EXPECT_EQ(rec->created, 0x0102030405060708u);
    // 0x0102030405060708 is stored low byte first, so offset 32, the first byte after the current
    // key, holds 0x08.
    EXPECT_EQ(bytes.data()[32], 0x08);  // little-endian
    ASSERT_EQ(rec->previous.has_value(), p != nullptr);
    if (p) {
      EXPECT_EQ(bytes_of(*rec->previous), bytes_of(prev));
    }
  }
}

// ---- the one-time pool on disk ----------------------------------------------

TEST(OneTimePool, MintWritesThePoolAndARestartKeepsIt) {
  PoolHome w;
  auto first = w.load();
  const auto bundle = w.mint(*first);
  // After one mint the file holds a header and exactly one block, and only its owner may read or
  // write it.
  ASSERT_TRUE(std::filesystem::exists(w.pool()));
  EXPECT_EQ(std::filesystem::status(w.pool()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(w.pool()), pool_header_len + pool_block_len);

  auto again = w.load();
  EXPECT_EQ(again->one_time_count(), one_time_per_bundle);
  auto secret = again->take_one_time(bundle[5]);
  ASSERT_TRUE(secret);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), bundle[5]);
}

TEST(OneTimePool, ABadFileStartsAnEmptyPoolAndSaysSo) {
  struct Case {
    bool directory;
    Bytes bytes;
    std::string log;
  };
  // A header with 99 written as its keys-per-block value. The torn v2 file is its magic followed
  // by 39 more bytes, and 48 zero bytes carry no magic at all.
  Bytes wrong_block(one_time_magic.begin(), one_time_magic.end());
  wrong_block.resize(pool_header_len);
  wrong_block[one_time_magic.size()] = 99;  // keys per block
  Bytes torn_v2(one_time_magic_v2.begin(), one_time_magic_v2.end());
  torn_v2.resize(torn_v2.size() + 39);
  const std::vector<Case> cases = {
      {false, Bytes(one_time_magic.begin(), one_time_magic.end()), "one-time-prekeys.dat is corrupt"},
      {false, torn_v2, "one-time-prekeys.dat is corrupt"},
      {false, wrong_block, "one-time-prekeys.dat is corrupt"},
      {false, Bytes(48, 0), "one-time-prekeys.dat is corrupt"},
      {true, {}, "one-time-prekeys.dat is unreadable"},
  };
  for (const auto& c : cases) {
    PoolHome w;
    // A directory at the pool path is reported as unreadable rather than corrupt. Such a pool
    // cannot be written either, so this case stops before minting.
    if (c.directory) {
      std::filesystem::create_directories(w.pool());
    } else {
      w.put_pool(c.bytes);
    }
    LogCapture logs;
    auto v = w.load();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->one_time_count(), 0u);
    EXPECT_EQ(logs.count(c.log), 1u) << c.log;
    if (c.directory) continue;
    // Replaced by the first bundle.
    const auto b = w.mint(*v);
    ASSERT_EQ(b.size(), one_time_per_bundle);
    EXPECT_EQ(w.load()->one_time_count(), one_time_per_bundle);
  }
}

// A pool that cannot be written (here a folder where the file goes) hands
// out no one-time key: the relay may give a published key to a sender at
// once, and a key lost at the next restart leaves that message unreadable.
TEST(OneTimePool, KeysThatCannotBeSavedAreNeverPublished) {
  PoolHome w;
  // A non-empty directory stands where the pool file goes, so the pool cannot be saved. The bundle
  // then carries no one-time keys but still has a valid signed prekey.
  std::filesystem::create_directories(w.pool() / "x");
  auto v = w.load();
  ASSERT_TRUE(v);
  const auto first = *v->mint_bundle(w.device, w.signer, now);
  EXPECT_EQ(first.one_time.size(), 0u);
  EXPECT_EQ(v->one_time_count(), 0u);
  EXPECT_TRUE(tosk_protocol::prekey::verify_bundle(first).has_value()) << "the signed prekey still works";

  // Once the pool path is clear, a mint writes a full set of keys and a reload holds each of them.
  std::filesystem::remove_all(w.pool());
  const auto second = w.mint(*v);
  ASSERT_EQ(second.size(), one_time_per_bundle);
  auto again = w.load();
  for (const auto& k : second) EXPECT_TRUE(again->holds_one_time(k));
}

TEST(OneTimePool, ATakenKeyLeavesTheFileOnlyWhenRetired) {
  PoolHome w;
  auto v = w.load();
  const auto bundle = w.mint(*v);
  const auto& k = bundle[0];
  // A taken key is gone from memory but stays in the file until it is retired, so a reload still
  // has it.
  ASSERT_TRUE(v->take_one_time(k));
  EXPECT_FALSE(v->holds_one_time(k));
  EXPECT_TRUE(w.load()->holds_one_time(k)) << "a crash before the message is kept keeps the key";

  // give_back_one_time returns a taken key to memory; after take and retire it is gone from both
  // memory and file.
  v->give_back_one_time(k);
  EXPECT_TRUE(v->holds_one_time(k));
  ASSERT_TRUE(v->take_one_time(k));
  v->retire_one_time(k);
  EXPECT_FALSE(v->holds_one_time(k));
  EXPECT_FALSE(w.load()->holds_one_time(k));
  EXPECT_EQ(w.load()->one_time_count(), one_time_per_bundle - 1);
}

}  // namespace
}  // namespace tosk_daemon::prekeys
