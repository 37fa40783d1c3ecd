// The bounded sets behind the replay guard and the once-only notices: a full
// set forgets its oldest value, never everything; the guard keeps verified
// contacts' pairs apart from everyone else's.
#include "tosk_daemon/state/replay_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/state/bounded_set.h"

namespace tosk_daemon::state {
namespace {

tosk_protocol::ByteArray<24> nonce_of(std::uint32_t n) {
  tosk_protocol::ByteArray<24> b{};
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

TEST(ReplayGuard, SecondSightIsAReplay) {
  ReplayGuard guard;
  tosk_protocol::ByteArray<32> alice{};
  alice.fill(1);
  tosk_protocol::ByteArray<32> bob{};
  bob.fill(2);
  EXPECT_TRUE(guard.note(alice, nonce_of(1)));
  EXPECT_FALSE(guard.note(alice, nonce_of(1)));
  EXPECT_TRUE(guard.note(bob, nonce_of(1))) << "the pair, not the nonce alone, is the key";
  EXPECT_FALSE(guard.note(bob, nonce_of(1)));
}

// The window is counted in messages: a direct message notes three pairs
// (its nonce, its copy id and, once acknowledged, its acknowledged id), and
// is still refused after 16383 newer ones.
TEST(ReplayGuard, AMessageIsForgottenOnlyAfterTheWindowOfNewerMessages) {
  ReplayGuard guard;
  tosk_protocol::ByteArray<32> sender{};
  const auto dm = [&](std::uint32_t i) {
    for (std::uint32_t p = 0; p < pairs_per_message; ++p) EXPECT_TRUE(guard.note(sender, nonce_of(3 * i + p)));
  };
  static_assert(pairs_per_message == 3);
  for (std::uint32_t i = 0; i < sealed_message_window; ++i) dm(i);
  EXPECT_EQ(guard.size(), sealed_message_window * pairs_per_message);
  EXPECT_TRUE(guard.seen(sender, nonce_of(0)));
  EXPECT_TRUE(guard.seen(sender, nonce_of(2)));
  // One more message pushes out the first one alone: every later one is
  // still refused.
  dm(sealed_message_window);
  EXPECT_EQ(guard.size(), sealed_message_window * pairs_per_message);
  for (std::uint32_t p = 0; p < 3; ++p) EXPECT_FALSE(guard.seen(sender, nonce_of(p)));
  EXPECT_FALSE(guard.note(sender, nonce_of(3)));
  EXPECT_FALSE(guard.note(sender, nonce_of(5)));
  EXPECT_FALSE(guard.note(sender, nonce_of(3 * sealed_message_window + 2)));
  EXPECT_TRUE(guard.note(sender, nonce_of(0)));
}

// Anyone can seal to a device, so strangers' messages can come by the ten
// thousand: they push out only each other's pairs. A verified contact's
// pair is forgotten only once as many newer ones of verified contacts came,
// and a pair held in either share is a replay whoever notes it.
TEST(ReplayGuard, OthersNeverPushOutAVerifiedContactsPairs) {
  ReplayGuard guard(4);
  tosk_protocol::ByteArray<32> contact{};
  contact.fill(1);
  tosk_protocol::ByteArray<32> stranger{};
  stranger.fill(2);
  ASSERT_TRUE(guard.note(contact, nonce_of(0), Sealer::verified_contact));
  for (std::uint32_t i = 1; i <= 100; ++i) ASSERT_TRUE(guard.note(stranger, nonce_of(i)));
  EXPECT_TRUE(guard.seen(contact, nonce_of(0)));
  EXPECT_FALSE(guard.seen(stranger, nonce_of(1)));
  EXPECT_TRUE(guard.seen(stranger, nonce_of(100)));
  EXPECT_EQ(guard.size(), 1 + 4 * pairs_per_message);
  EXPECT_FALSE(guard.note(contact, nonce_of(0)));
  EXPECT_FALSE(guard.note(stranger, nonce_of(100), Sealer::verified_contact));

  for (std::uint32_t i = 1; i < 4 * pairs_per_message; ++i) {
    ASSERT_TRUE(guard.note(contact, nonce_of(1000 + i), Sealer::verified_contact));
  }
  EXPECT_TRUE(guard.seen(contact, nonce_of(0)));
  ASSERT_TRUE(guard.note(contact, nonce_of(2000), Sealer::verified_contact));
  EXPECT_FALSE(guard.seen(contact, nonce_of(0))) << "its own share's window passed";
}

TEST(BoundedSet, EvictsInInsertionOrder) {
  BoundedSet<std::string> set(3);
  for (std::string v : {"a", "b", "c"}) EXPECT_TRUE(set.insert(v));
  EXPECT_FALSE(set.insert("a")) << "a repeat neither inserts nor refreshes";
  EXPECT_TRUE(set.insert("d"));  // forgets "a"
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("b"));
  EXPECT_TRUE(set.insert("e"));  // forgets "b"
  EXPECT_FALSE(set.contains("b"));
  EXPECT_TRUE(set.contains("c"));
  EXPECT_EQ(set.size(), 3u);
}

// What a daemon opened before a restart stays refused after it: the guard
// reads its file back, leaves out a torn last entry, and rewrites the file
// before it grows past twice what the guard keeps.
TEST(ReplayGuardFile, PairsSurviveARestartAndTheFileStaysBounded) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "sealed-nonces.dat";
  tosk_protocol::ByteArray<32> sender{};
  sender.fill(7);
  {
    ReplayGuard first(4);
    ASSERT_TRUE(first.persist_to(path, home.env()));
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(first.note(sender, nonce_of(i)));
  }
  {
    ReplayGuard again(4);
    ASSERT_TRUE(again.persist_to(path, home.env()));
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(again.note(sender, nonce_of(i))) << i;
    for (std::uint32_t i = 3; i < 40; ++i) ASSERT_TRUE(again.note(sender, nonce_of(i)));
  }
  // Magic, then at most twice the pairs of 4 messages, 56 bytes each.
  EXPECT_LE(std::filesystem::file_size(path), 8u + 2 * 4 * pairs_per_message * 56);
  {
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    torn << "half an entry";
  }
  ReplayGuard last(4);
  ASSERT_TRUE(last.persist_to(path, home.env()));
  EXPECT_FALSE(last.note(sender, nonce_of(39)));
  EXPECT_FALSE(last.note(sender, nonce_of(36)));
  EXPECT_TRUE(last.note(sender, nonce_of(0))) << "forgotten long ago";
  EXPECT_EQ((std::filesystem::file_size(path) - 8) % 56, 0u);
}

// A contact verified since: the pairs of her key noted before, among
// others', go to her share when the guard reads them back, whatever their
// order in the file, and a flood of others after the restart leaves them.
TEST(ReplayGuardFile, ALoadSortsThePairsIntoTheSharesOfTheirSenders) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "sealed-nonces.dat";
  tosk_protocol::ByteArray<32> contact{};
  contact.fill(1);
  tosk_protocol::ByteArray<32> stranger{};
  stranger.fill(2);
  {
    ReplayGuard first(4);
    ASSERT_TRUE(first.persist_to(path, home.env()));
    for (std::uint32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(first.note(contact, nonce_of(i)));
      ASSERT_TRUE(first.note(stranger, nonce_of(i)));
    }
  }
  const auto sealer_of = [&](const tosk_protocol::ByteArray<32>& key) {
    return key == contact ? Sealer::verified_contact : Sealer::other;
  };
  {
    ReplayGuard again(4);
    ASSERT_TRUE(again.persist_to(path, home.env(), sealer_of));
    for (std::uint32_t i = 100; i < 200; ++i) ASSERT_TRUE(again.note(stranger, nonce_of(i)));
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(again.seen(contact, nonce_of(i))) << i;
      EXPECT_FALSE(again.seen(stranger, nonce_of(i))) << i;
    }
  }
  // Both shares at most, twice over, before the file is written anew.
  EXPECT_LE(std::filesystem::file_size(path), 8u + 2 * 2 * 4 * pairs_per_message * 56);
  ReplayGuard last(4);
  ASSERT_TRUE(last.persist_to(path, home.env(), sealer_of));
  EXPECT_TRUE(last.seen(contact, nonce_of(2)));
  EXPECT_TRUE(last.seen(stranger, nonce_of(199)));
}

tosk_protocol::Bytes guard_file(const tosk_protocol::ByteArray<32>& sender, std::uint32_t pairs) {
  tosk_protocol::Bytes out{'t', 'o', 's', 'k', 'r', 'p', 'g', '1'};
  for (std::uint32_t i = 0; i < pairs; ++i) {
    out.insert(out.end(), sender.begin(), sender.end());
    const auto n = nonce_of(i);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

tosk_protocol::Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return tosk_protocol::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::filesystem::path& path, const tosk_protocol::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Entries are fixed-size: whatever is whole reads back. A damaged header
// keeps every entry and the damaged bytes are set aside; a torn tail is cut;
// a foreign file is set aside too. 120 bytes went to 8 before.
TEST(ReplayGuardFile, ADamagedFileKeepsWhatReadsBackAndIsSetAside) {
  tosk_protocol::ByteArray<32> sender{};
  sender.fill(7);
  const tosk_protocol::Bytes good = guard_file(sender, 2);
  struct Case {
    const char* name;
    tosk_protocol::Bytes file;
    std::vector<std::uint32_t> refused;  // pairs still known after the load
    std::size_t kept;                    // pairs read back
    bool set_aside;
  };
  tosk_protocol::Bytes header_flip = good;
  header_flip[3] ^= 0x04;
  tosk_protocol::Bytes entry_flip = good;
  entry_flip[8 + 56 + 40] ^= 0x01;  // the second pair's id
  tosk_protocol::Bytes torn = good;
  torn.insert(torn.end(), {1, 2, 3, 4, 5});
  const tosk_protocol::Bytes foreign{'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
  const Case cases[] = {
      {"a bit flipped in the header", header_flip, {0, 1}, 2, true},
      // Nothing tells a flipped id from a real one: only that pair is lost.
      {"a bit flipped in an entry", entry_flip, {0}, 2, false},
      {"a torn last entry", torn, {0, 1}, 2, false},
      {"not a guard file", foreign, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tosk_config::testing::TempHome home;
    const auto path = home.tosk_home() / "sealed-nonces.dat";
    put_file(path, c.file);
    ReplayGuard guard(4);
    ASSERT_TRUE(guard.persist_to(path, home.env()));
    for (std::uint32_t i : c.refused) EXPECT_TRUE(guard.seen(sender, nonce_of(i))) << i;
    EXPECT_EQ(guard.size(), c.kept);
    const auto aside = home.tosk_home() / "sealed-nonces.dat.bad";
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(file_bytes(aside), c.file);
    }
    // What is on disk now reads back whole, under a sound header.
    const auto now = file_bytes(path);
    ASSERT_GE(now.size(), 8u);
    EXPECT_EQ(tosk_protocol::Bytes(now.begin(), now.begin() + 8), tosk_protocol::Bytes(good.begin(), good.begin() + 8));
    EXPECT_EQ((now.size() - 8) / 56, guard.size());
    EXPECT_EQ((now.size() - 8) % 56, 0u);
    if (now != c.file) {
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The same damaged file again sets nothing more aside.
    if (c.set_aside) {
      put_file(path, c.file);
      ReplayGuard again(4);
      ASSERT_TRUE(again.persist_to(path, home.env()));
      EXPECT_FALSE(std::filesystem::exists(home.tosk_home() / "sealed-nonces.dat.bad-1"));
    }
  }
}

// A file that cannot be read is an error and stays as it was: the guard
// remembers in memory only and writes nothing there.
TEST(ReplayGuardFile, AnUnreadableFileIsAnErrorAndNeverReplaced) {
  tosk_protocol::ByteArray<32> sender{};
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a folder in its place", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      {"past its size limit",
       [](const std::filesystem::path& p) {
         put_file(p, tosk_protocol::Bytes{'t', 'o', 's', 'k', 'r', 'p', 'g', '1'});
         std::filesystem::resize_file(p, std::uint64_t{1} << 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tosk_config::testing::TempHome home;
    const auto path = home.tosk_home() / "sealed-nonces.dat";
    std::filesystem::create_directories(path.parent_path());
    c.make(path);
    const auto type = std::filesystem::status(path).type();
    const auto size = std::filesystem::is_regular_file(path) ? std::filesystem::file_size(path) : 0;
    ReplayGuard guard(4);
    auto loaded = guard.persist_to(path, home.env());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("sealed-nonces.dat"), std::string::npos) << loaded.error().message();
    EXPECT_TRUE(guard.note(sender, nonce_of(1)));
    EXPECT_FALSE(guard.note(sender, nonce_of(1)));
    EXPECT_EQ(std::filesystem::status(path).type(), type);
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(std::filesystem::file_size(path), size);
    }
  }
}

TEST(ReplayGuardFile, AnEmptyOrMissingFileStartsTheGuardWithItsHeader) {
  for (bool empty : {false, true}) {
    tosk_config::testing::TempHome home;
    const auto path = home.tosk_home() / "sealed-nonces.dat";
    if (empty) put_file(path, {});
    ReplayGuard guard(4);
    ASSERT_TRUE(guard.persist_to(path, home.env()));
    tosk_protocol::ByteArray<32> sender{};
    EXPECT_TRUE(guard.note(sender, nonce_of(1)));
    EXPECT_EQ(std::filesystem::file_size(path), 8u + 56u);
    EXPECT_FALSE(std::filesystem::exists(home.tosk_home() / "sealed-nonces.dat.bad"));
  }
}

}  // namespace
}  // namespace tosk_daemon::state
