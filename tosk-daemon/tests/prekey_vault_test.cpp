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

constexpr std::uint64_t now = 1'700'000'000;

Bytes key_bytes(std::uint8_t fill) { return Bytes(32, fill); }

Bytes record(ByteView current, std::uint64_t created, ByteView previous) {
  Bytes out(current.begin(), current.end());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(created >> (8 * i)));
  out.insert(out.end(), previous.begin(), previous.end());
  return out;
}

Bytes bytes_of(const Secret<32>& s) { return Bytes(s.view().begin(), s.view().end()); }

std::uint64_t created_in(const Bytes& file) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | file[32 + i];
  return v;
}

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

struct PoolWorld : World {
  std::filesystem::path pool() const { return home.tosk_home() / "one-time-prekeys.dat"; }
  std::filesystem::path used() const { return home.tosk_home() / "one-time-prekeys-used.dat"; }
  tosk_protocol::PeerKey device = crypto::X25519Secret::generate().public_key();
  crypto::Ed25519SigningKey signer = crypto::Ed25519SigningKey::generate();
};

std::vector<PeerKey> sorted(std::vector<PeerKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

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
    LogCapture logs;
    auto vault = w.load();
    ASSERT_TRUE(vault);

    EXPECT_EQ(logs.count("regenerating"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u);
    }
    EXPECT_EQ(logs.count("aged out"), 0u);

    const Bytes file = w.file();
    ASSERT_EQ(file.size(), 72u);
    EXPECT_FALSE(crypto::is_zero(ByteView(file).subspan(0, 32)));
    EXPECT_EQ(created_in(file), now);
    EXPECT_TRUE(crypto::is_zero(ByteView(file).subspan(40, 32)));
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
    if (c.rotates) {
      // A new current key made now; the old current is the previous one and
      // the older previous is gone.
      EXPECT_NE(Bytes(file.begin(), file.begin() + 32), cur);
      EXPECT_EQ(created_in(file), now);
      EXPECT_EQ(Bytes(file.begin() + 40, file.end()), cur);
      ASSERT_EQ(secrets.size(), 2u);
      EXPECT_EQ(bytes_of(secrets[1]), cur);
    } else {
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
  std::filesystem::resize_file(w.path(), std::uint64_t{64} << 30);  // sparse
  auto vault = PrekeyVault::load_or_create_at(w.path(), now, w.home.env());
  ASSERT_FALSE(vault.has_value());
  EXPECT_EQ(vault.error().message(), "load signed-prekey.dat: read " + w.path().string() +
                                         ": file of 68719476736 bytes, above the limit of 4096");
  EXPECT_EQ(std::filesystem::file_size(w.path()), std::uint64_t{64} << 30);
}

TEST(PrekeyVault, FailedPersistIsLoggedAndTheVaultGoesOn) {
  tosk_protocol::testing::TempDir tmp;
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
  auto vault = PrekeyVault::in_memory(now);
  const auto device = crypto::X25519Secret::generate().public_key();
  const auto signer = crypto::Ed25519SigningKey::generate();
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

// The relay replaces its keys with each bundle; a sign-in offers again what
// no message used and mints only what the bundle lacks.
TEST(PrekeyVault, SignInsOfferTheUnusedKeysAgainAndMintOnlyWhatWasUsed) {
  auto vault = PrekeyVault::in_memory(now);
  const auto device = crypto::X25519Secret::generate().public_key();
  const auto signer = crypto::Ed25519SigningKey::generate();
  const auto first = *vault->mint_bundle(device, signer, now);
  // Three opened messages: their keys go, three fresh ones take their place.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vault->take_one_time(first.one_time[i]));
    vault->retire_one_time(first.one_time[i]);
  }
  const auto next = *vault->mint_bundle(device, signer, now + 1);
  ASSERT_EQ(next.one_time.size(), one_time_per_bundle);
  for (std::size_t i = 0; i < first.one_time.size(); ++i) {
    EXPECT_EQ(std::count(next.one_time.begin(), next.one_time.end(), first.one_time[i]), i < 3 ? 0 : 1);
  }
  EXPECT_EQ(vault->one_time_count(), one_time_per_bundle);
  // Nothing used since: the same keys, however many sign-ins.
  for (int i = 0; i < 5; ++i) {
    const auto again = *vault->mint_bundle(device, signer, now + 2 + i);
    EXPECT_EQ(sorted(again.one_time), sorted(next.one_time));
  }
  EXPECT_EQ(vault->one_time_count(), one_time_per_bundle);
}

// A key offered in two bundles may have been handed to one sender from each:
// the first message sealed to it does not spend it for the second, and it
// is not offered a third time.
TEST(PrekeyVault, AKeyOfferedAgainOpensEveryMessageSealedToIt) {
  PoolWorld w;
  auto vault = w.load();
  const auto first = *vault->mint_bundle(w.device, w.signer, now);
  const PeerKey k = first.one_time[0];
  (void)*vault->mint_bundle(w.device, w.signer, now + 1);  // offers k again

  for (int message = 0; message < 2; ++message) {
    auto secret = vault->take_one_time(k);
    ASSERT_TRUE(secret) << message;
    EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), k);
    vault->retire_one_time(k);
  }
  // A restart keeps it, and it opens yet another message.
  auto again = w.load(now + 2);
  EXPECT_TRUE(again->take_one_time(k)) << "a third sender may hold it still";
  const auto third = *again->mint_bundle(w.device, w.signer, now + 3);
  EXPECT_EQ(std::count(third.one_time.begin(), third.one_time.end(), k), 0) << "used: offered no more";
  EXPECT_EQ(third.one_time.size(), one_time_per_bundle);

  // It goes 30 days after the relay held it last: when `third` replaced it.
  EXPECT_TRUE(w.load(now + 3 + one_time_retention_secs)->holds_one_time(k));
  EXPECT_FALSE(w.load(now + 4 + one_time_retention_secs)->holds_one_time(k));
}

// A key loaded one second short of its window rotates at the first bundle
// after the window ends; the rotation is written at once.
TEST(PrekeyVault, BundleRotatesAnAgedKeyAndPersists) {
  World w;
  const Bytes cur = key_bytes(0x55);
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
  EXPECT_EQ(created_in(file), now + 1);
  EXPECT_EQ(Bytes(file.begin() + 40, file.end()), cur);

  // Not due again within the new window.
  LogCapture again;
  vault->mint_bundle(device, signer, now + 2);
  EXPECT_EQ(again.count("rotated signed prekey"), 0u);
}

// Openers take and spend one-time prekeys while bundles are minted: a key
// a bundle carries always opens, whoever came first.
TEST(PrekeyVault, TakingWhileMintingNeverOffersASpentKey) {
  PoolWorld w;
  auto vault = w.load();
  const auto first = *vault->mint_bundle(w.device, w.signer, now);
  std::vector<PrekeyBundle> bundles;
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      for (const auto& k : first.one_time) {
        if (vault->take_one_time(k)) vault->retire_one_time(k);
      }
    });
  }
  for (int i = 0; i < 5; ++i) bundles.push_back(*vault->mint_bundle(w.device, w.signer, now));
  for (auto& t : takers) t.join();
  auto reloaded = w.load();
  for (const auto& b : bundles) {
    ASSERT_EQ(b.one_time.size(), one_time_per_bundle);
    for (const auto& k : b.one_time) {
      EXPECT_TRUE(vault->holds_one_time(k));
      EXPECT_TRUE(reloaded->holds_one_time(k)) << "the files agree";
    }
  }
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
    auto v = PrekeyVault::load_or_create_at("/proc/self/tosk-no-such-folder/signed-prekey.dat", now,
                                            tosk_config::Env::fixed({{"TOSK_HOME", tmp.path().string()}}));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE((*v)->mint_bundle(device, signer, now)) << "a new key that was never written";
  }
  {
    World w;
    const Bytes cur = key_bytes(0x55);
    w.put(record(cur, now - rotation_window_secs, Bytes(32, 0)));
    auto v = w.load(now - 1);
    ASSERT_TRUE(v);
    // The file turns unwritable (a folder in its place) before the rotation.
    std::filesystem::remove(w.path());
    tosk_protocol::testing::write_file(w.path() / "x", Bytes{1});
    auto refused = v->mint_bundle(device, signer, now);
    ASSERT_FALSE(refused) << "a rotated key that is not on disk";
    EXPECT_NE(refused.error().message().find("not on disk"), std::string::npos) << refused.error().message();
    EXPECT_EQ(v->signed_secrets().size(), 2u) << "both keys still open messages";

    std::filesystem::remove_all(w.path());
    auto b = v->mint_bundle(device, signer, now + 1);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->signed_prekey, v->signed_public());
    const Bytes file = w.file();
    ASSERT_EQ(file.size(), record_len);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), bytes_of(v->signed_secrets()[0]));
  }
  {
    auto v = PrekeyVault::unsaved(now);
    EXPECT_FALSE(v->mint_bundle(device, signer, now));
    EXPECT_EQ(v->signed_secrets().size(), 1u);
  }
}

TEST(PrekeyVault, RecordRoundTrip) {
  auto cur = crypto::random_secret<32>();
  auto prev = crypto::random_secret<32>();
  for (const Secret<32>* p : std::array<const Secret<32>*, 2>{nullptr, &prev}) {
    auto bytes = encode_record(cur, 0x0102030405060708, p);
    auto rec = read_record(ByteView(bytes.view()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(bytes_of(rec->current), bytes_of(cur));
    EXPECT_EQ(rec->created, 0x0102030405060708u);
    EXPECT_EQ(bytes.data()[32], 0x08);  // little-endian
    ASSERT_EQ(rec->previous.has_value(), p != nullptr);
    if (p) {
      EXPECT_EQ(bytes_of(*rec->previous), bytes_of(prev));
    }
  }
}

// ---- the one-time pool on disk ----------------------------------------------

TEST(OneTimePool, MintWritesThePoolAndARestartKeepsIt) {
  PoolWorld w;
  auto first = w.load();
  const auto bundle = *first->mint_bundle(w.device, w.signer, now);
  ASSERT_TRUE(std::filesystem::exists(w.pool()));
  EXPECT_EQ(std::filesystem::status(w.pool()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(w.pool()), one_time_header_len + one_time_per_bundle * one_time_entry_len);

  auto again = w.load();
  EXPECT_EQ(again->one_time_count(), one_time_per_bundle);
  auto secret = again->take_one_time(bundle.one_time[5]);
  ASSERT_TRUE(secret);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), bundle.one_time[5]);
}

// Mail sealed to a bundle waits at the relay while its recipient signs in
// elsewhere, or while what the relay offers cannot be filed: its one-time
// keys stay through any number of restarts and sign-ins, until used or 30
// days after the relay gave them up. A week after their minting unused keys
// are offered no more, and a bundle of fresh ones replaces them.
TEST(OneTimePool, AKeyStaysUntilUsedOrAMonthAfterTheRelayGaveItUp) {
  PoolWorld w;
  const auto first = *w.load()->mint_bundle(w.device, w.signer, now);
  std::unique_ptr<PrekeyVault> v;
  for (std::uint64_t run = 1; run <= 4; ++run) {
    v = w.load(now + run);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sorted(v->mint_bundle(w.device, w.signer, now + run)->one_time), sorted(first.one_time));
    }
  }
  EXPECT_EQ(v->one_time_count(), one_time_per_bundle);

  // A relay holding the bundle for a month keeps its keys, however old.
  auto held = w.load(now + 2 * one_time_retention_secs);
  for (const auto& k : first.one_time) EXPECT_TRUE(held->holds_one_time(k));

  const std::uint64_t week = now + one_time_republish_secs;
  const auto fresh = *v->mint_bundle(w.device, w.signer, week);
  for (const auto& k : fresh.one_time) {
    EXPECT_EQ(std::count(first.one_time.begin(), first.one_time.end(), k), 0) << "a week old: not offered";
  }
  EXPECT_EQ(v->one_time_count(), 2 * one_time_per_bundle);

  // 30 days after `fresh` replaced them to the second: still there; one
  // second more: gone, at a start and in a running daemon's next bundle
  // alike, and nothing else with them.
  auto month = w.load(week + one_time_retention_secs);
  for (const auto& k : first.one_time) EXPECT_TRUE(month->holds_one_time(k));
  auto later = w.load(week + one_time_retention_secs + 1);
  for (const auto& k : first.one_time) EXPECT_FALSE(later->holds_one_time(k));
  EXPECT_EQ(later->one_time_count(), one_time_per_bundle);
  const auto after = *v->mint_bundle(w.device, w.signer, week + one_time_retention_secs + 1);
  for (const auto& k : first.one_time) EXPECT_FALSE(v->holds_one_time(k));
  EXPECT_EQ(v->one_time_count(), 2 * one_time_per_bundle) << "`fresh` aged past a week: a new bundle beside it";

  // Ids go on above every key the file held.
  auto again = w.load(week + one_time_retention_secs + 2);
  for (const auto& k : after.one_time) EXPECT_TRUE(again->holds_one_time(k));
}

// The count cap is a safety net far above a month of sign-ins: past it the
// lowest ids go first; age goes before count.
TEST(OneTimePool, PastTheAgeAndThenTheCapTheOldestGoFirst) {
  struct Case {
    const char* name;
    std::vector<OneTimeAge> keys;
    std::uint64_t at;
    std::size_t cap;
    std::vector<std::uint64_t> dropped;  // ids
  };
  const std::uint64_t month = one_time_retention_secs;
  const std::vector<Case> cases = {
      {"within both", {{1, now}, {2, now}}, now + month, 2, {}},
      {"one a month and a second old", {{1, now}, {2, now + 1}}, now + month + 1, 2, {1}},
      {"published in the future stays", {{1, now + 50}}, now, 1, {}},
      {"the latest bundle stays however old", {{1, now, true}, {2, now}}, now + month + 1, 2, {2}},
      {"over the cap: lowest ids", {{5, now}, {3, now}, {9, now}, {4, now}}, now, 2, {3, 4}},
      {"over the cap: earlier bundles first", {{1, now, true}, {2, now, true}, {7, now}, {8, now}}, now, 2, {7, 8}},
      {"aged ones count first", {{1, now}, {2, now + month}, {3, now + month}}, now + month + 1, 2, {1}},
      {"both", {{1, now}, {2, now + month}, {3, now + month}, {4, now + month}}, now + month + 1, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> ids;
    for (const std::size_t i : one_time_over_bounds(c.keys, c.at, c.cap)) ids.push_back(c.keys[i].id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.dropped);
  }
  EXPECT_GE(one_time_cap, 10 * one_time_per_bundle * (one_time_retention_secs / one_time_republish_secs + 1))
      << "a month of weekly bundles fits far under the cap";
}

TEST(OneTimePool, ABadFileStartsAnEmptyPoolAndSaysSo) {
  struct Case {
    bool directory;
    Bytes bytes;
    std::string log;
  };
  Bytes torn(one_time_magic.begin(), one_time_magic.end());
  torn.resize(torn.size() + 39);
  const std::vector<Case> cases = {
      {false, torn, "one-time-prekeys.dat is corrupt"},
      {false, Bytes(48, 0), "one-time-prekeys.dat is corrupt"},
      {true, {}, "one-time-prekeys.dat is unreadable"},
  };
  for (const auto& c : cases) {
    PoolWorld w;
    std::filesystem::create_directories(w.home.tosk_home());
    if (c.directory) {
      std::filesystem::create_directories(w.pool());
    } else {
      tosk_protocol::testing::write_file(w.pool(), c.bytes);
    }
    LogCapture logs;
    auto v = w.load();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->one_time_count(), 0u);
    EXPECT_EQ(logs.count(c.log), 1u) << c.log;
  }
}

// A pool that cannot be written (here a folder where the file goes) hands
// out no one-time key: the relay may give a published key to a sender at
// once, and a key lost at the next restart leaves that message unreadable.
TEST(OneTimePool, KeysThatCannotBeSavedAreNeverPublished) {
  PoolWorld w;
  std::filesystem::create_directories(w.pool() / "x");
  auto v = w.load();
  ASSERT_TRUE(v);
  const auto first = *v->mint_bundle(w.device, w.signer, now);
  EXPECT_EQ(first.one_time.size(), 0u);
  EXPECT_EQ(v->one_time_count(), 0u);
  EXPECT_TRUE(tosk_protocol::prekey::verify_bundle(first).has_value()) << "the signed prekey still works";

  std::filesystem::remove_all(w.pool());
  const auto second = *v->mint_bundle(w.device, w.signer, now);
  ASSERT_EQ(second.one_time.size(), one_time_per_bundle);
  auto again = w.load();
  for (const auto& k : second.one_time) EXPECT_TRUE(again->holds_one_time(k));
}

TEST(OneTimePool, ATakenKeyLeavesTheFileOnlyWhenRetired) {
  PoolWorld w;
  auto v = w.load();
  const auto bundle = *v->mint_bundle(w.device, w.signer, now);
  const auto& k = bundle.one_time[0];
  ASSERT_TRUE(v->take_one_time(k));
  EXPECT_FALSE(v->holds_one_time(k));
  EXPECT_TRUE(w.load()->holds_one_time(k)) << "a crash before the message is kept keeps the key";

  v->give_back_one_time(k);
  EXPECT_TRUE(v->holds_one_time(k));
  ASSERT_TRUE(v->take_one_time(k));
  v->retire_one_time(k);
  EXPECT_FALSE(v->holds_one_time(k));
  EXPECT_FALSE(w.load()->holds_one_time(k));
  EXPECT_EQ(w.load()->one_time_count(), one_time_per_bundle - 1);
}

// Using a key appends 8 bytes to the used file and leaves the pool file as
// it is, whatever its size; the used file is folded into the pool file once
// it is long.
TEST(OneTimePool, UsingAKeyIsASmallWriteWhateverThePoolSize) {
  PoolWorld w;
  constexpr std::size_t keys = used_fold_at + 10;
  Bytes file(one_time_magic.begin(), one_time_magic.end());
  file.resize(one_time_header_len + keys * one_time_entry_len);
  std::vector<PeerKey> pubs;
  for (std::size_t i = 0; i < keys; ++i) {
    std::uint8_t* at = file.data() + one_time_header_len + i * one_time_entry_len;
    const std::uint64_t fields[] = {i, now, now, 0};
    for (int f = 0; f < 4; ++f) {
      for (int b = 0; b < 8; ++b) at[8 * f + b] = static_cast<std::uint8_t>(fields[f] >> (8 * b));
    }
    PeerKey pub;
    pub.bytes = crypto::random_array<32>();
    std::memcpy(at + 32, pub.bytes.data(), 32);
    const auto secret = crypto::random_array<32>();
    std::memcpy(at + 64, secret.data(), 32);
    pubs.push_back(pub);
  }
  for (int b = 0; b < 8; ++b) file[one_time_magic.size() + b] = static_cast<std::uint8_t>(keys >> (8 * b));
  std::filesystem::create_directories(w.home.tosk_home());
  tosk_protocol::testing::write_file(w.pool(), file);

  auto v = w.load();
  ASSERT_EQ(v->one_time_count(), keys);
  ASSERT_TRUE(v->take_one_time(pubs[0]));
  v->retire_one_time(pubs[0]);  // no used file yet: the pool file is written
  const auto pool_after_first = tosk_protocol::testing::read_file(w.pool());
  EXPECT_EQ(std::filesystem::file_size(w.used()), used_magic.size());
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(v->take_one_time(pubs[i]));
    v->retire_one_time(pubs[i]);
  }
  EXPECT_EQ(tosk_protocol::testing::read_file(w.pool()), pool_after_first);
  EXPECT_EQ(std::filesystem::file_size(w.used()), used_magic.size() + 3 * 8);
  EXPECT_EQ(w.load()->one_time_count(), keys - 4);

  for (std::size_t i = 4; i < keys; ++i) {
    ASSERT_TRUE(v->take_one_time(pubs[i]));
    v->retire_one_time(pubs[i]);
  }
  EXPECT_LT(std::filesystem::file_size(w.used()), used_magic.size() + used_fold_at * 8) << "folded";
  EXPECT_LT(std::filesystem::file_size(w.pool()), pool_after_first.size());
  EXPECT_EQ(w.load()->one_time_count(), 0u);
}

// A crash mid-append leaves a torn entry: what is whole still counts, and
// later uses are read after it.
TEST(OneTimePool, ATornUsedEntryCostsNothingElse) {
  PoolWorld w;
  auto v = w.load();
  const auto b = *v->mint_bundle(w.device, w.signer, now);
  ASSERT_TRUE(v->take_one_time(b.one_time[0]));
  v->retire_one_time(b.one_time[0]);
  {
    std::ofstream out(w.used(), std::ios::binary | std::ios::app);
    out.write("\x01\x02\x03", 3);
  }
  auto again = w.load();
  EXPECT_FALSE(again->holds_one_time(b.one_time[0]));
  EXPECT_EQ(again->one_time_count(), one_time_per_bundle - 1);
  ASSERT_TRUE(again->take_one_time(b.one_time[1]));
  again->retire_one_time(b.one_time[1]);
  auto third = w.load();
  EXPECT_FALSE(third->holds_one_time(b.one_time[0]));
  EXPECT_FALSE(third->holds_one_time(b.one_time[1]));
  EXPECT_EQ(third->one_time_count(), one_time_per_bundle - 2);
}

// A pool written by the earlier layout (no public keys, no publication
// state) opens what it opened, and is written anew at once.
TEST(OneTimePool, AnOlderPoolFileIsReadAndWrittenAnew) {
  PoolWorld w;
  Bytes file(one_time_magic_v1.begin(), one_time_magic_v1.end());
  std::vector<PeerKey> pubs;
  for (std::uint64_t id : {3u, 7u}) {
    const auto secret = crypto::random_secret<32>();
    pubs.push_back(crypto::X25519Secret::from_bytes(secret.clone()).public_key());
    for (const std::uint64_t f : {id, now}) {
      for (int b = 0; b < 8; ++b) file.push_back(static_cast<std::uint8_t>(f >> (8 * b)));
    }
    file.insert(file.end(), secret.view().begin(), secret.view().end());
  }
  std::filesystem::create_directories(w.home.tosk_home());
  tosk_protocol::testing::write_file(w.pool(), file);
  auto v = w.load(now + 1);
  for (const auto& k : pubs) EXPECT_TRUE(v->holds_one_time(k));
  const Bytes rewritten = tosk_protocol::testing::read_file(w.pool());
  EXPECT_EQ(rewritten.size(), one_time_header_len + 2 * one_time_entry_len);
  EXPECT_TRUE(std::equal(one_time_magic.begin(), one_time_magic.end(), rewritten.begin()));
  auto secret = w.load(now + 1)->take_one_time(pubs[1]);
  ASSERT_TRUE(secret);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), pubs[1]);
  // Both were the keys the relay held: offered again, and ids go on above 7.
  const auto b = *v->mint_bundle(w.device, w.signer, now + 2);
  EXPECT_EQ(std::count(b.one_time.begin(), b.one_time.end(), pubs[0]), 1);
  const auto pool = read_one_time_pool(w.home.tosk_home());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->next_id, 7u + one_time_per_bundle - 1);
}

}  // namespace
}  // namespace tosk_daemon::prekeys
