// The folder of outgoing direct messages: what goes in comes back in order
// after a restart, private to the user; a damaged file is set aside, never
// sent and never lost.
#include "tosk_daemon/relay/dm_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "state_events.h"
#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_config/files.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_daemon/relay/unsent_dms.h"
#include "tosk_protocol/records_inbox.h"

namespace tosk_daemon::dm_spool {
namespace {

namespace fs = std::filesystem;

TEST(DmSpool, WhatIsPutComesBackOldestFirstUntilRemoved) {
  tosk_config::testing::TempHome home;
  const fs::path dir = home.root() / "outgoing";
  std::string later, earlier;
  {
    Spool spool(dir);
    auto a = spool.put("bob", "second", 2000);
    auto b = spool.put("carol", "first, with \xC3\xA9 and a\nnewline", 1000);
    ASSERT_TRUE(a && b);
    later = *a;
    earlier = *b;
    EXPECT_EQ(spool.on_their_way(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / later).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A new process finds both.
  Spool again(dir);
  const auto loaded = again.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], (SpooledDm{earlier, "carol", "first, with \xC3\xA9 and a\nnewline", 1000}));
  EXPECT_EQ(loaded[1], (SpooledDm{later, "bob", "second", 2000}));
  EXPECT_EQ(again.on_their_way(), 2u);
  again.remove(earlier);
  again.remove(earlier);  // twice is harmless
  again.remove("");
  EXPECT_EQ(again.on_their_way(), 1u);
  EXPECT_EQ(Spool(dir).load(), (std::vector<SpooledDm>{SpooledDm{later, "bob", "second", 2000}}));
}

// Once sealed for the relay, a message's file keeps each device's envelope:
// a copy sent after a restart is the same bytes.
TEST(DmSpool, AMessageKeepsItsEnvelopes) {
  tosk_config::testing::TempHome home;
  const fs::path dir = home.root() / "outgoing";
  Spool spool(dir);
  auto key = spool.put("bob", "sealed once", 1000);
  ASSERT_TRUE(key);
  SpooledDm dm{*key, "bob", "sealed once", 1000};
  for (std::uint8_t d : {1, 2}) {
    SpooledCopy c;
    c.device.bytes.fill(d);
    c.sealed.sender_key.bytes.fill(9);
    c.sealed.nonce.fill(d);
    c.sealed.ciphertext = tosk_protocol::Bytes(40 + d, d);
    dm.copies.push_back(c);
  }
  ASSERT_TRUE(spool.rewrite(dm));
  EXPECT_EQ(Spool(dir).load(), std::vector<SpooledDm>{dm});
  SpooledDm unnamed = dm;
  unnamed.key.clear();  // the key is the file's name, not in its bytes
  EXPECT_EQ(decode(encode(dm)), unnamed);
  // A count of envelopes past what the file holds, under a good checksum.
  tosk_protocol::Bytes lying = encode(dm);
  lying.resize(lying.size() - 16);
  lying[19 + 8 + 8 + 3 + 8 + 11] = 200;
  const auto sum = tosk_protocol::crypto::Blake3().update(lying).finalize();
  lying.insert(lying.end(), sum.begin(), sum.begin() + 16);
  EXPECT_FALSE(decode(lying));
}

// A file of the first format, as the daemon before envelopes were kept
// wrote it, still loads: it is sealed at its resend.
TEST(DmSpool, AFileOfTheFirstFormatStillLoads) {
  tosk_protocol::Bytes v1;
  const std::string magic = "tosk-outgoing-dm-1\n";
  v1.insert(v1.end(), magic.begin(), magic.end());
  const auto put_u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) v1.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto put_text = [&](const std::string& t) {
    put_u64(t.size());
    v1.insert(v1.end(), t.begin(), t.end());
  };
  put_u64(1234);
  put_text("bob");
  put_text("left by the last version");
  const auto sum = tosk_protocol::crypto::Blake3().update(v1).finalize();
  v1.insert(v1.end(), sum.begin(), sum.begin() + 16);
  EXPECT_EQ(decode(v1), (SpooledDm{"", "bob", "left by the last version", 1234}));
  EXPECT_EQ(damaged_recipient(v1), "bob");
}

// The send clock starts above every message left on disk, damaged ones too:
// their names carry when they were written.
TEST(DmSpool, TheLatestTimeStampOnDiskIsReadFromTheNames) {
  tosk_config::testing::TempHome home;
  const fs::path dir = home.root() / "outgoing";
  Spool spool(dir);
  EXPECT_EQ(spool.latest_ts(), 0u);
  ASSERT_TRUE(spool.put("bob", "a", 2000));
  ASSERT_TRUE(spool.put("bob", "b", 1000));
  std::ofstream(dir / "0000000000000bb8-0000000000000001.dm.bad") << "damaged";
  EXPECT_EQ(spool.latest_ts(), 3000u);
}

TEST(DmSpool, AMissingFolderHoldsNothing) {
  tosk_config::testing::TempHome home;
  Spool spool(home.root() / "never-made");
  EXPECT_TRUE(spool.load().empty());
  EXPECT_EQ(spool.on_their_way(), 0u);
}

TEST(DmSpool, EveryDamagedFileIsSetAsideAndTheRestStillLoads) {
  const tosk_protocol::Bytes good = encode(SpooledDm{"", "bob", "hello", 42});
  ASSERT_TRUE(decode(good));
  struct Damage {
    const char* name;
    tosk_protocol::Bytes bytes;
  };
  std::vector<Damage> cases{{"empty", {}},
                            {"cut", tosk_protocol::Bytes(good.begin(), good.end() - 3)},
                            {"one bit", good},
                            {"extra", good},
                            {"no nick", encode(SpooledDm{"", "", "hello", 42})}};
  // The first byte of the nick's length, after the magic and the time stamp.
  cases[2].bytes[19 + 8] ^= 0x10;
  cases[3].bytes.push_back(0);
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.name;

  tosk_config::testing::TempHome home;
  const fs::path dir = home.root() / "outgoing";
  Spool spool(dir);
  auto kept = spool.put("bob", "hello", 42);
  ASSERT_TRUE(kept);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::ofstream(dir / ("0-bad" + std::to_string(i) + ".dm"), std::ios::binary)
        .write(reinterpret_cast<const char*>(cases[i].bytes.data()), static_cast<std::streamsize>(cases[i].bytes.size()));
  }
  Spool loading(dir);
  const auto loaded = loading.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].key, *kept);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(fs::exists(dir / ("0-bad" + std::to_string(i) + ".dm.bad"))) << cases[i].name;
  }
  // Each is named with its recipient as far as its bytes still read: the
  // flipped bit hit the nick's length.
  const std::optional<std::string> recipients[] = {std::nullopt, "bob", std::nullopt, "bob", std::nullopt};
  std::vector<DamagedDm> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "0-bad" + std::to_string(i) + ".dm";
    want.push_back(DamagedDm{name, recipients[i], dir / (name + ".bad")});
  }
  EXPECT_EQ(loading.take_damaged(), want);
  EXPECT_TRUE(loading.take_damaged().empty()) << "told once";
  Spool again(dir);
  EXPECT_EQ(again.load().size(), 1u) << "set aside once, not again";
  EXPECT_TRUE(again.take_damaged().empty());
}

TEST(DmSpool, ARecipientIsNamedOnlyWhenItReadsAsANick) {
  const tosk_protocol::Bytes good = encode(SpooledDm{"", "Bob", "hello", 42});
  EXPECT_EQ(damaged_recipient(good), "bob");
  EXPECT_FALSE(damaged_recipient(encode(SpooledDm{"", "no such\nnick", "hello", 42})));
  EXPECT_FALSE(damaged_recipient(tosk_protocol::Bytes(good.begin(), good.begin() + 30)));
  tosk_protocol::Bytes other_magic = good;
  other_magic[0] ^= 1;
  EXPECT_FALSE(damaged_recipient(other_magic));
}

// At start a damaged file is announced to whoever watches and filed where
// `tosk wait` and the inbox find it later: in the recipient's conversation,
// or, when its recipient no longer reads, in one kept for such messages. The
// notice names the message (recipient, when it was written, the file kept),
// comes from the daemon by a name no person can have, and nothing is sent.
class UnsentDm : public state::testing::StateFixture {};

TEST_F(UnsentDm, ADamagedFileIsAnnouncedAndFiledWhereTheUserFindsIt) {
  struct Case {
    const char* name;
    std::size_t flipped;  // the byte damaged
    std::string convo;
    std::string names;  // how the notice names the recipient
  };
  const tosk_protocol::Bytes good = encode(SpooledDm{"", "bob", "lost words", 1765000000000});
  const Case cases[] = {
      {"the checksum", good.size() - 1, "@bob", "a direct message to bob,"},
      {"the header", 0, "@(unknown recipient)", "a direct message to a recipient it no longer names,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own per case.
    const fs::path tosk_home = home.root() / ("home-" + std::to_string(c.flipped));
    tosk_protocol::Bytes bytes = good;
    bytes[c.flipped] ^= 0x01;
    const fs::path dir = tosk_home / "outgoing";
    fs::create_directories(dir);
    const std::string file = "0000019af232b200-0000000000000001.dm";
    std::ofstream(dir / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    tosk_config::Config cfg;
    cfg.nick = "alice";
    auto s = make_state(std::move(cfg), {{"TOSK_HOME", tosk_home.string()}});
    tosk_test::Published seen(*s, io.get_executor());
    run([&](rt::Executor) -> rt::Task<void> {
      auto loading = outgoing::resend_left_behind(s);
      auto announcing = outgoing::announce_unsent(s);
      (void)co_await std::move(loading);
      (void)co_await std::move(announcing);
    });
    const fs::path aside = dir / (file + ".bad");
    std::vector<std::string> told;
    for (const auto& e : seen.events()) {
      if (const auto* n = e.get_if<tosk_protocol::wire::WireEvent::System>(); n && n->value.code == "dm_not_sent") {
        told.push_back(n->value.msg);
      }
    }
    ASSERT_EQ(told.size(), 1u);
    for (const std::string& part : {c.names, std::string("written 2025-12-06 05:46 UTC"), aside.string()}) {
      EXPECT_NE(told[0].find(part), std::string::npos) << "no \"" << part << "\" in: " << told[0];
    }
    auto store = s->inbox();
    ASSERT_TRUE(store);
    const auto filed = store->read_after(0, 10);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].convo.key(), c.convo);
    EXPECT_TRUE(filed[0].addressed());
    EXPECT_EQ(tosk_protocol::inbox_text(filed[0].event), told[0]);
    EXPECT_FALSE(filed[0].prov.from.empty()) << "the daemon's word, under a name";
    EXPECT_FALSE(tosk_protocol::Nick::try_new(filed[0].prov.from)) << "that no person can have";
    EXPECT_EQ(s->outgoing_dms.on_their_way(), 0u);
    EXPECT_TRUE(fs::exists(aside));
  }
}

// While contacts.dat cannot be used, which device is a contact's verified
// one is not known: what the last run left on its way stays on disk, unsent,
// and goes at the first start after the list is usable again.
class HeldDm : public state::testing::StateFixture {};

TEST_F(HeldDm, MessagesLeftOnTheirWayWaitWhileTheContactListIsDamaged) {
  const std::string key(64, 'b');
  tosk_protocol::Bytes cut = tosk_protocol::encode(
      tosk_config::contacts::Contacts{{"bob", tosk_config::contacts::Contact{key, key, {}, std::nullopt}}});
  cut.pop_back();
  ASSERT_TRUE(tosk_config::storage::write_file(home.tosk_home() / "contacts.dat", cut, home.env()));
  const fs::path dir = home.tosk_home() / "outgoing";
  auto left = Spool(dir).put("bob", "for the verified bob only", 1000);
  ASSERT_TRUE(left);
  tosk_config::Config cfg;
  cfg.nick = "alice";
  auto s = make_state(std::move(cfg));
  tosk_test::Published seen(*s, io.get_executor());
  run([&](rt::Executor) -> rt::Task<void> {
    auto loading = outgoing::resend_left_behind(s);
    (void)co_await std::move(loading);
  });
  EXPECT_EQ(tosk_test::Published::notice_codes(seen.events()), std::vector<std::string>{"dm_held"});
  EXPECT_TRUE(fs::exists(dir / *left)) << "kept for the next start";
  EXPECT_EQ(s->outgoing_dms.on_their_way(), 0u) << "a stop does not wait for it";
  // Nobody watches the events at start: the notice is kept where `tosk
  // wait` and `tosk inbox @bob` find it later.
  auto store = s->inbox();
  ASSERT_TRUE(store);
  const auto filed = store->read_after(0, 10);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].convo.key(), "@bob");
  EXPECT_TRUE(filed[0].addressed());
  EXPECT_NE(tosk_protocol::inbox_text(filed[0].event).find("1 direct message(s) to bob"), std::string::npos)
      << tosk_protocol::inbox_text(filed[0].event);
}

}  // namespace
}  // namespace tosk_daemon::dm_spool
