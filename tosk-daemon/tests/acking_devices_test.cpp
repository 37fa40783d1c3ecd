// The devices known to acknowledge relayed direct messages: learnt once, and
// only from a device sent to under the nick; kept across restarts in a
// bounded file the set always reads back, the oldest learnt forgotten first
// unless it is one the caller keeps.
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
    EXPECT_TRUE(set.learn(numbered_key(1), {}));
    EXPECT_FALSE(set.learn(numbered_key(1), {})) << "once";
    for (std::uint32_t i = 2; i <= AckingDevices::capacity + 1; ++i) EXPECT_TRUE(set.learn(numbered_key(i), {}));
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

// A contact's devices are kept: the others make room among themselves, and
// when only kept devices are left, another is not learnt while a kept one
// takes the oldest one's place. Across a restart the caller says again
// which to keep.
TEST(AckingDevices, AFullSetForgetsNoDeviceItIsAskedToKeep) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "acking-devices.dat";
  const KeySet contacts{numbered_key(1), numbered_key(2)};
  {
    AckingDevices set;
    set.persist_to(path, home.env());
    EXPECT_TRUE(set.learn(numbered_key(1), contacts));
    for (std::uint32_t i = 100; i < 100 + AckingDevices::capacity + 10; ++i) {
      EXPECT_TRUE(set.learn(numbered_key(i), contacts));
    }
    EXPECT_EQ(set.size(), AckingDevices::capacity);
    EXPECT_TRUE(set.knows(numbered_key(1))) << "the contact's device stays";
    EXPECT_FALSE(set.knows(numbered_key(100))) << "the oldest other went";
  }
  AckingDevices again;
  again.persist_to(path, home.env());
  EXPECT_TRUE(again.knows(numbered_key(1)));
  EXPECT_TRUE(again.learn(numbered_key(5000), contacts));
  EXPECT_TRUE(again.knows(numbered_key(1))) << "kept after the restart too";

  // Every key held is one to keep.
  AckingDevices kept;
  KeySet all;
  for (std::uint32_t i = 0; i < AckingDevices::capacity; ++i) all.insert(numbered_key(10000 + i));
  for (std::uint32_t i = 0; i < AckingDevices::capacity; ++i) ASSERT_TRUE(kept.learn(numbered_key(10000 + i), all));
  EXPECT_FALSE(kept.learn(numbered_key(3), all)) << "no room for a device outside the kept ones";
  EXPECT_FALSE(kept.knows(numbered_key(3)));
  all.insert(numbered_key(4));
  EXPECT_TRUE(kept.learn(numbered_key(4), all));
  EXPECT_FALSE(kept.knows(numbered_key(10000))) << "a kept device takes the oldest one's place";
  EXPECT_EQ(kept.size(), AckingDevices::capacity);
}

// Only a device a message went to under the nick may teach, and only once.
TEST(AckingDevices, OnlyADeviceSentToUnderItsNickMayBeLearnt) {
  AckingDevices set;
  set.note_sent("bob", numbered_key(1));
  EXPECT_TRUE(set.may_learn("bob", numbered_key(1)));
  EXPECT_FALSE(set.may_learn("bob", numbered_key(2))) << "nothing went to it";
  EXPECT_FALSE(set.may_learn("carol", numbered_key(1))) << "it went to it under another nick";
  EXPECT_TRUE(set.learn(numbered_key(1), {}));
  EXPECT_FALSE(set.may_learn("bob", numbered_key(1))) << "known already";
  // The latest devices sent to are remembered, the oldest forgotten first.
  for (std::uint32_t i = 0; i < AckingDevices::sent_capacity; ++i) set.note_sent("many", numbered_key(100 + i));
  EXPECT_TRUE(set.may_learn("many", numbered_key(100 + AckingDevices::sent_capacity - 1)));
  set.note_sent("one more", numbered_key(2));
  EXPECT_FALSE(set.may_learn("many", numbered_key(100)));
  EXPECT_TRUE(set.may_learn("one more", numbered_key(2)));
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
  EXPECT_TRUE(set.learn(numbered_key(1), {}));
  AckingDevices again;
  again.persist_to(path, home.env());
  EXPECT_TRUE(again.knows(numbered_key(1))) << "written anew";
}

}  // namespace
}  // namespace tosk_daemon::state
