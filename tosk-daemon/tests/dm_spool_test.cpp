// The folder of outgoing direct messages: what goes in comes back in order
// after a restart, private to the user; a damaged file is set aside, never
// sent and never lost.
#include "tosk_daemon/relay/dm_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tosk_config/testing/temp_home.h"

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
  cases[2].bytes[good.size() / 2] ^= 0x10;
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
  const auto loaded = Spool(dir).load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].key, *kept);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(fs::exists(dir / ("0-bad" + std::to_string(i) + ".dm.bad"))) << cases[i].name;
  }
  EXPECT_EQ(Spool(dir).load().size(), 1u) << "set aside once, not again";
}

}  // namespace
}  // namespace tosk_daemon::dm_spool
