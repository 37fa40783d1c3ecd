// Relayed direct messages waiting for their recipient's word: a relayed
// copy's acknowledgement names its time stamp, a tunnel copy's its id;
// either ends the message once, with its file, under its own nick only.
#include "tosk_daemon/state/awaiting_receipt.h"

#include <gtest/gtest.h>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/tunnel/relay_receipt.h"

namespace tosk_daemon::state {
namespace {

namespace fs = std::filesystem;

struct Relayed {
  tosk_config::testing::TempHome home;
  dm_spool::Spool spool{home.root() / "outgoing"};
  AwaitingReceipt map{spool};

  // Adds a message with a file of its own; its key.
  std::string add(const std::string& nick, std::uint64_t id, tosk_protocol::TimestampMs ts) {
    auto key = spool.put(nick, "text " + std::to_string(ts), ts);
    EXPECT_TRUE(key);
    latches[ts] = map.add(nick, RelayedDm{id, "text " + std::to_string(ts), ts, *key});
    return *key;
  }
  bool on_disk(const std::string& key) const { return fs::exists(spool.dir() / key); }
  std::map<tosk_protocol::TimestampMs, std::shared_ptr<rt::Latch>> latches;
};

TEST(AwaitingReceipt, AnAcknowledgementByTimeStampOrIdEndsItsMessageOnce) {
  struct Case {
    const char* name;
    std::string nick;
    std::uint64_t acked;
    std::optional<std::uint64_t> ends;  // the send's id confirmed
  };
  const Case cases[] = {
      {"a relayed copy's time stamp", "bob", 1765000000001, 7},
      {"a tunnel copy's id", "bob", 8, 8},
      {"another nick's time stamp", "carol", 1765000000001, std::nullopt},
      {"nothing waiting", "bob", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed r;
    const auto first = r.add("bob", 7, 1765000000001);
    const auto second = r.add("bob", 8, 1765000000002);
    EXPECT_EQ(r.map.acknowledge(c.nick, c.acked), c.ends);
    if (!c.ends) {
      EXPECT_EQ(r.map.size(), 2u);
      continue;
    }
    const auto ts = *c.ends == 7 ? 1765000000001 : 1765000000002;
    EXPECT_TRUE(r.latches[ts]->fired());
    EXPECT_FALSE(r.on_disk(*c.ends == 7 ? first : second)) << "filed there: nothing to send after a stop";
    EXPECT_TRUE(r.on_disk(*c.ends == 7 ? second : first));
    EXPECT_EQ(r.map.size(), 1u);
    EXPECT_FALSE(r.map.acknowledge(c.nick, c.acked)) << "twice";
  }
}

TEST(AwaitingReceipt, AMessageRelayedTwiceWaitsOnceAndKeepsOneFile) {
  Relayed r;
  const auto kept = r.add("bob", 1, 1765000000001);
  auto again = r.spool.put("bob", "text 1765000000001", 1765000000001);
  ASSERT_TRUE(again);
  EXPECT_FALSE(r.map.add("bob", RelayedDm{2, "text 1765000000001", 1765000000001, *again}));
  EXPECT_FALSE(r.on_disk(*again)) << "the second file is the same message";
  EXPECT_TRUE(r.on_disk(kept));
  EXPECT_FALSE(r.map.add("bob", RelayedDm{2, "text 1765000000001", 1765000000001, kept}))
      << "the same file again";
  EXPECT_TRUE(r.on_disk(kept));
  EXPECT_EQ(r.map.size(), 1u);
  EXPECT_EQ(r.map.on_disk(), 1u);

  const auto taken = r.map.take("bob", 1765000000001);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->spool_key, kept);
  EXPECT_TRUE(r.on_disk(kept)) << "taken out, the file is the taker's";
  EXPECT_FALSE(r.map.acknowledge("bob", 1765000000001));
}

// A recipient that never acknowledges (an older daemon) gets a bounded
// number of copies, the first soon, then each later than the last, and all
// of them well inside the day after which its sender gives up.
TEST(AwaitingReceipt, CopiesOfAnUnacknowledgedMessageAreBoundedAndSpreadOut) {
  using tunnel::next_copy_after;
  EXPECT_EQ(next_copy_after(1), tunnel::receipt_first_retry);
  std::chrono::seconds total{0};
  std::chrono::seconds last{0};
  std::size_t copies = 1;
  while (const auto wait = next_copy_after(copies)) {
    EXPECT_GE(*wait, last) << copies;
    EXPECT_LE(*wait, tunnel::receipt_retry_cap) << copies;
    last = *wait;
    total += *wait;
    ++copies;
  }
  EXPECT_EQ(copies, tunnel::receipt_copies);
  EXPECT_LT(total, tunnel::receipt_limit);
  EXPECT_FALSE(next_copy_after(0));
}

}  // namespace
}  // namespace tosk_daemon::state
