// Pools written by the earlier layouts load, keep what they kept, and are
// written anew as blocks.
#include "tosk_daemon/relay/one_time_legacy.h"

#include <gtest/gtest.h>

#include "one_time_pool_home.h"
#include "tosk_protocol/crypto/random.h"

namespace tosk_daemon::prekeys::one_time_legacy_test {
namespace {

namespace crypto = tosk_protocol::crypto;
using tosk_protocol::Bytes;
using tosk_test::one_time_pool::PoolHome;
using tosk_test::one_time_pool::t0;

constexpr std::uint64_t day = 86400;

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct OldKey {
  std::uint64_t id;
  std::uint64_t published;
  std::uint64_t flags;  // 1 offered again, 2 used, 4 in the latest bundle
  Secret<32> secret = crypto::random_secret<32>();
  PeerKey pub() const { return crypto::X25519Secret::from_bytes(secret.clone()).public_key(); }
};

Bytes layout_v2(const std::vector<OldKey>& keys) {
  Bytes out(one_time_magic_v2.begin(), one_time_magic_v2.end());
  put_u64(out, 100);
  for (const auto& k : keys) {
    for (const std::uint64_t f : {k.id, k.published - day, k.published, k.flags}) put_u64(out, f);
    const PeerKey pub = k.pub();
    out.insert(out.end(), pub.bytes.begin(), pub.bytes.end());
    out.insert(out.end(), k.secret.view().begin(), k.secret.view().end());
  }
  return out;
}

// A pool of the last layout, with its used-key file: single-use keys it
// noted as used stay gone, keys it offered in more than one bundle keep
// opening every message sealed to them (another sender may hold one), the
// latest bundle stays the latest and earlier ones keep their month from when
// the relay gave them up. The file is written anew at once and the used
// file goes; a torn last used entry costs nothing.
TEST(OneTimePool, APoolOfTheLastLayoutLoadsAndIsWrittenAnew) {
  const std::uint64_t given_up = t0 - 10 * day;
  std::vector<OldKey> keys;
  keys.push_back({10, t0, 4});          // 0: the latest bundle, offered once
  keys.push_back({11, t0, 4 | 1});      // 1: the latest, offered again
  keys.push_back({5, given_up, 0});     // 2: an earlier bundle, unused
  keys.push_back({6, given_up, 0});     // 3: an earlier bundle, used (in the used file)
  keys.push_back({7, given_up, 1 | 2}); // 4: offered again and used: it stays
  keys.push_back({8, t0, 4});           // 5: the latest, used with the used file's last whole entry
  PoolHome w;
  w.put_pool(layout_v2(keys));
  Bytes used(used_magic.begin(), used_magic.end());
  put_u64(used, 6);
  put_u64(used, 7 | used_stays_bit);
  put_u64(used, 8);
  used.insert(used.end(), {1, 2, 3});  // a torn entry
  tosk_protocol::testing::write_file(w.used(), used);

  auto v = w.load(t0 + 1);
  const bool held[] = {true, true, true, false, true, false};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(v->holds_one_time(keys[i].pub()), held[i]) << i;
  const Bytes file = w.pool_bytes();
  EXPECT_TRUE(std::equal(one_time_magic.begin(), one_time_magic.end(), file.begin()));
  EXPECT_FALSE(std::filesystem::exists(w.used()));
  for (const std::size_t i : {3u, 5u}) {
    EXPECT_FALSE(tosk_test::one_time_pool::holds_bytes(file, keys[i].secret.view())) << i;
  }

  // Offered once: one message. Offered again: every message, across a
  // restart too.
  ASSERT_TRUE(v->take_one_time(keys[0].pub()));
  v->retire_one_time(keys[0].pub());
  EXPECT_FALSE(v->take_one_time(keys[0].pub()));
  for (const std::size_t i : {1u, 4u}) {
    for (int message = 0; message < 2; ++message) {
      auto secret = v->take_one_time(keys[i].pub());
      ASSERT_TRUE(secret) << i;
      EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), keys[i].pub());
      v->retire_one_time(keys[i].pub());
    }
  }
  auto again = w.load(t0 + 2);
  EXPECT_FALSE(again->holds_one_time(keys[0].pub()));
  EXPECT_TRUE(again->take_one_time(keys[1].pub()));
  EXPECT_TRUE(again->holds_one_time(keys[1].pub()));

  // The earlier bundle goes a month after the relay gave it up; the latest
  // one only a month after the next bundle replaced it.
  const std::uint64_t month = one_time_retention_secs;
  auto later = w.load(given_up + month + 1);
  EXPECT_FALSE(later->holds_one_time(keys[2].pub()));
  EXPECT_FALSE(later->holds_one_time(keys[4].pub()));
  EXPECT_TRUE(later->holds_one_time(keys[1].pub()));
  const auto next = w.mint(*later, t0 + 3 * month);
  for (const auto& k : keys) EXPECT_EQ(std::count(next.begin(), next.end(), k.pub()), 0) << "fresh keys";
  EXPECT_TRUE(w.load(t0 + 4 * month)->holds_one_time(keys[1].pub()));
  EXPECT_FALSE(w.load(t0 + 4 * month + 1)->holds_one_time(keys[1].pub()));
}

// The layout before it held ids, minting times and secrets: the public keys
// are derived, the highest hundred ids were the bundle the relay held.
TEST(OneTimePool, APoolOfTheFirstLayoutLoadsAndIsWrittenAnew) {
  PoolHome w;
  Bytes file(one_time_magic_v1.begin(), one_time_magic_v1.end());
  std::vector<OldKey> keys;
  for (std::uint64_t id : {3u, 7u, 200u}) keys.push_back({id, t0 - 20 * day, 0});
  for (const auto& k : keys) {
    put_u64(file, k.id);
    put_u64(file, k.published);
    file.insert(file.end(), k.secret.view().begin(), k.secret.view().end());
  }
  w.put_pool(file);
  auto v = w.load(t0);
  for (const auto& k : keys) EXPECT_TRUE(v->holds_one_time(k.pub()));
  EXPECT_TRUE(std::equal(one_time_magic.begin(), one_time_magic.end(), w.pool_bytes().begin()));
  auto secret = w.load(t0)->take_one_time(keys[1].pub());
  ASSERT_TRUE(secret);
  EXPECT_EQ(crypto::X25519Secret::from_bytes(std::move(*secret)).public_key(), keys[1].pub());
  // Ids 3 and 7 were minted a whole bundle before 200: given up when they
  // were minted, a month on they go; 200 was the latest.
  auto later = w.load(t0 + 10 * day + 1);
  EXPECT_FALSE(later->holds_one_time(keys[0].pub()));
  EXPECT_FALSE(later->holds_one_time(keys[1].pub()));
  EXPECT_TRUE(later->holds_one_time(keys[2].pub()));
}

}  // namespace
}  // namespace tosk_daemon::prekeys::one_time_legacy_test
