// The devices known to acknowledge relayed direct messages: learnt once,
// kept across restarts in a bounded file the set always reads back, the
// oldest learnt forgotten first.
#include "tosk_daemon/state/acking_devices.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tosk_config/files.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::state {
namespace {

using tosk_protocol::PeerKey;

using tosk_protocol::testing::numbered_key;

TEST(AckingDevices, LearntDevicesSurviveARestartAndTheOldestGoFirst) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "acking-devices.dat";
  {
    AckingDevices set;
    set.persist_to(path, home.env());
    EXPECT_TRUE(set.learn(numbered_key(1)));
    EXPECT_FALSE(set.learn(numbered_key(1))) << "once";
    for (std::uint32_t i = 2; i <= AckingDevices::capacity + 1; ++i) EXPECT_TRUE(set.learn(numbered_key(i)));
    EXPECT_EQ(set.size(), AckingDevices::capacity);
    EXPECT_FALSE(set.knows(numbered_key(1))) << "the oldest learnt went";
  }
  AckingDevices again;
  again.persist_to(path, home.env());
  EXPECT_EQ(again.size(), AckingDevices::capacity);
  EXPECT_FALSE(again.knows(numbered_key(1)));
  EXPECT_TRUE(again.knows(numbered_key(2)));
  EXPECT_TRUE(again.knows(numbered_key(AckingDevices::capacity + 1)));
}

// What the set writes it reads back; anything else is no file of its own.
TEST(AckingDevices, OnlyBytesTheSetWouldWriteDecode) {
  std::vector<PeerKey> keys{numbered_key(1), numbered_key(2)};
  const auto bytes = AckingDevices::encode(keys);
  EXPECT_EQ(AckingDevices::decode(bytes), keys);
  struct Case {
    const char* name;
    tosk_protocol::Bytes bytes;
  };
  tosk_protocol::Bytes cut = bytes;
  cut.pop_back();
  tosk_protocol::Bytes magic = bytes;
  magic[0] ^= 1;
  const std::vector<PeerKey> too_many(AckingDevices::capacity + 1, numbered_key(3));
  const Case bad[] = {
      {"a torn key", cut},
      {"another magic", magic},
      {"more keys than the set holds", AckingDevices::encode(too_many)},
      {"empty", {}},
  };
  for (const auto& c : bad) EXPECT_FALSE(AckingDevices::decode(c.bytes)) << c.name;
}

TEST(AckingDevices, ADamagedFileIsSetAsideAndTheSetStartsAfresh) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "acking-devices.dat";
  ASSERT_TRUE(tosk_config::storage::write_file(path, "not a set of keys", home.env()));
  AckingDevices set;
  set.persist_to(path, home.env());
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".bad"));
  EXPECT_TRUE(set.learn(numbered_key(1)));
  AckingDevices again;
  again.persist_to(path, home.env());
  EXPECT_TRUE(again.knows(numbered_key(1))) << "written anew";
}

}  // namespace
}  // namespace tosk_daemon::state
