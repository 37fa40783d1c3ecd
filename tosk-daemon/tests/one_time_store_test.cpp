// The one-time pool's blocks on disk: how long a bundle's keys stay, the
// cap, the size of each write, and what a write torn by a crash leaves.
#include "tosk_daemon/relay/one_time_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "one_time_pool_home.h"
#include "tosk_protocol/crypto/random.h"

namespace tosk_daemon::prekeys::one_time_store_test {
namespace {

namespace crypto = tosk_protocol::crypto;
using tosk_protocol::Bytes;
using tosk_test::one_time_pool::holds_bytes;
using tosk_test::one_time_pool::PoolHome;
using tosk_test::one_time_pool::t0;

constexpr std::uint64_t day = 86400;
constexpr std::uint64_t month = one_time_retention_secs;

std::vector<OneTimeStore::Minted> fresh_keys(std::size_t n = one_time_per_bundle) {
  std::vector<OneTimeStore::Minted> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto s = crypto::X25519Secret::generate();
    out.push_back({s.public_key(), s.bytes().clone()});
  }
  return out;
}

std::vector<PeerKey> publics_of(const std::vector<OneTimeStore::Minted>& keys) {
  std::vector<PeerKey> out;
  for (const auto& k : keys) out.push_back(k.public_key);
  return out;
}

TEST(OneTimePool, WhenTheOldestBundleGoes) {
  struct Case {
    const char* name;
    BlockAge oldest;
    std::optional<std::uint64_t> next_published;
    std::size_t count;
    std::uint64_t now;
    bool goes;
  };
  const Case cases[] = {
      {"the latest, however old", {t0, 0}, std::nullopt, 1, t0 + 12 * month, false},
      {"replaced a month ago to the second", {t0, 0}, t0 + day, 2, t0 + day + month, false},
      {"replaced a month and a second ago", {t0, 0}, t0 + day, 2, t0 + day + month + 1, true},
      {"its own replacement time first", {t0, t0 + 5 * day}, t0 + day, 2, t0 + day + month + 1, false},
      {"its own replacement time, past", {t0, t0 + 5 * day}, t0 + day, 2, t0 + 5 * day + month + 1, true},
      {"replaced later than now", {t0, 0}, t0 + 2 * month, 2, t0 + month, false},
      {"over the cap, however young", {t0, 0}, t0, 4, t0, true},
      {"at the cap", {t0, 0}, t0, 3, t0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oldest_block_goes(c.oldest, c.next_published, c.count, c.now, 3), c.goes) << c.name;
  }
  EXPECT_EQ(bundle_cap * one_time_per_bundle, one_time_cap);
}

// Mail sealed to a bundle can wait at the relay for a month after the relay
// gave the bundle up: its keys stay that long, through restarts and sign-ins,
// and the latest bundle's however long the link stays up. Then they go, at a
// start and in a running daemon's next bundle alike, and their secrets with
// them.
TEST(OneTimePool, KeysStayWhileTheirBundleIsTheLatestAndAMonthAfterItWasReplaced) {
  PoolHome w;
  auto v = w.load();
  const auto first = w.mint(*v);
  auto secret = v->take_one_time(first[3]);
  ASSERT_TRUE(secret);
  v->give_back_one_time(first[3]);
  auto year = w.load(t0 + 12 * month);
  for (const auto& k : first) EXPECT_TRUE(year->holds_one_time(k)) << "still the latest";

  const std::uint64_t replaced = t0 + day;  // within the week
  const auto second = w.mint(*v, replaced);
  auto month_on = w.load(replaced + month);
  for (const auto& k : first) EXPECT_TRUE(month_on->holds_one_time(k));
  auto later = w.load(replaced + month + 1);
  for (const auto& k : first) EXPECT_FALSE(later->holds_one_time(k));
  for (const auto& k : second) EXPECT_TRUE(later->holds_one_time(k));
  EXPECT_FALSE(holds_bytes(w.pool_bytes(), secret->view())) << "gone from the file at that start";

  // The running daemon lets them go at its next sign-in.
  const auto third = w.mint(*v, replaced + month + 1);
  for (const auto& k : first) EXPECT_FALSE(v->holds_one_time(k));
  EXPECT_EQ(v->one_time_count(), 2 * one_time_per_bundle);
  EXPECT_EQ(v->one_time_bundles(), 2u);
  // Its slot takes the next bundle: the file does not grow.
  const auto size = std::filesystem::file_size(w.pool());
  (void)w.mint(*v, replaced + month + 2);
  EXPECT_EQ(std::filesystem::file_size(w.pool()), size);
  auto again = w.load(replaced + month + 3);
  for (const auto& k : third) EXPECT_TRUE(again->holds_one_time(k));
  EXPECT_EQ(again->one_time_count(), 3 * one_time_per_bundle);
}

// Past the cap the oldest bundles go first, whatever their age, in memory
// and on disk; the file holds at most one block more than the cap.
TEST(OneTimePool, PastTheCapTheOldestBundlesGo) {
  PoolHome w;
  constexpr std::size_t cap = 3;
  std::vector<std::vector<PeerKey>> bundles;
  {
    OneTimeStore store(cap);
    store.load(w.pool(), w.home.env(), t0);
    for (int i = 0; i < 6; ++i) {
      auto keys = fresh_keys();
      bundles.push_back(publics_of(keys));
      ASSERT_TRUE(store.add_bundle(std::move(keys), t0 + static_cast<std::uint64_t>(i)));
      EXPECT_LE(store.bundle_count(), cap);
    }
    for (std::size_t b = 0; b < bundles.size(); ++b) {
      for (const auto& k : bundles[b]) EXPECT_EQ(store.holds(k), b >= 3) << b;
    }
    EXPECT_LE(std::filesystem::file_size(w.pool()), pool_header_len + (cap + 1) * pool_block_len);
  }
  OneTimeStore reloaded(cap);
  reloaded.load(w.pool(), w.home.env(), t0 + 6);
  EXPECT_EQ(reloaded.count(), cap * one_time_per_bundle);
  for (const auto& k : bundles[2]) EXPECT_FALSE(reloaded.holds(k));
  for (const auto& k : bundles[5]) EXPECT_TRUE(reloaded.holds(k));
}

// A sign-in writes its block and nothing else, whatever the pool holds; a
// used key changes its one record (see PrekeyVault's single-use test).
TEST(OneTimePool, ASignInWritesOneBlockWhateverThePoolSize) {
  PoolHome w;
  auto v = w.load();
  for (std::uint64_t i = 0; i < 40; ++i) (void)w.mint(*v, t0 + i);
  const Bytes before = w.pool_bytes();
  (void)w.mint(*v, t0 + 40);
  const Bytes after = w.pool_bytes();
  ASSERT_EQ(after.size(), before.size() + pool_block_len);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "no byte of the other bundles changed";
}

// A crash can cut any write short. Each case tears one write of a pool of
// three bundles: what it was writing does not count (and is zeroed at the
// next start), everything around it stays.
TEST(OneTimePool, ATornWriteSpoilsNothingAroundIt) {
  struct Case {
    const char* name;
    // Tears the file; returns the keys it spoils.
    std::function<std::vector<PeerKey>(Bytes&, const std::vector<std::vector<PeerKey>>&)> tear;
  };
  const Case cases[] = {
      {"a used key's record half zeroed",
       [](Bytes& f, const auto& b) {
         std::memset(f.data() + key_offset(1, 5), 0, 40);
         return std::vector<PeerKey>{b[1][5]};
       }},
      {"a used key's record zeroed but its check",
       [](Bytes& f, const auto& b) {
         std::memset(f.data() + key_offset(2, 99), 0, pool_record_len - 8);
         return std::vector<PeerKey>{b[2][99]};
       }},
      {"a block header torn",
       [](Bytes& f, const auto& b) {
         std::memset(f.data() + block_offset(0) + 8, 0, 20);
         return b[0];
       }},
      {"a new header written over a slot, its keys not yet",
       [](Bytes& f, const auto& b) {
         put_block_header(f.data() + block_offset(1), 77, t0 + 5, 0);
         return b[1];
       }},
      {"a bundle cut off while appended",
       [](Bytes& f, const auto&) {
         Bytes extra(f.begin() + static_cast<std::ptrdiff_t>(block_offset(2)), f.end());
         extra.resize(pool_block_len / 2);
         f.insert(f.end(), extra.begin(), extra.end());
         return std::vector<PeerKey>{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolHome w;
    std::vector<std::vector<PeerKey>> bundles;
    {
      auto v = w.load();
      for (std::uint64_t i = 0; i < 3; ++i) bundles.push_back(w.mint(*v, t0 + i));
    }
    Bytes file = w.pool_bytes();
    const auto spoiled = c.tear(file, bundles);
    w.put_pool(file);
    auto v = w.load(t0 + 10);
    std::size_t held = 0;
    for (const auto& b : bundles) {
      for (const auto& k : b) {
        const bool lost = std::find(spoiled.begin(), spoiled.end(), k) != spoiled.end();
        EXPECT_EQ(v->holds_one_time(k), !lost);
        held += !lost;
      }
    }
    EXPECT_EQ(v->one_time_count(), held);
    const Bytes after = w.pool_bytes();
    EXPECT_EQ(after.size(), pool_header_len + 3 * pool_block_len) << "a torn tail is cut off";
    for (const auto& k : spoiled) EXPECT_FALSE(holds_bytes(after, k.bytes)) << "zeroed at the start";
    EXPECT_EQ(w.load(t0 + 11)->one_time_count(), held);
    // The next bundle is whole and fresh.
    const auto next = w.mint(*v, t0 + 12);
    auto again = w.load(t0 + 13);
    for (const auto& k : next) EXPECT_TRUE(again->holds_one_time(k));
  }
}

}  // namespace
}  // namespace tosk_daemon::prekeys::one_time_store_test
