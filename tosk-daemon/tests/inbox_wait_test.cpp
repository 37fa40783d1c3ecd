// The inbox store's filtered read and its waiting read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "inbox_test_record.h"
#include "tosk_daemon/inbox/inbox_store_wait.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::inbox {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::testing::TempDir;
using WaitClock = std::chrono::steady_clock;

std::vector<std::string> kept_texts(const std::vector<TestRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.text);
  return out;
}

// Keeps only records with nonzero flags; in the scan test that selects hit5 (flags 1) and hit7
// (flags 2).
TestStore::Keep flagged() {
  return [](const TestRecord& r) { return r.flags != 0; };
}

TEST(InboxScan, DroppedRecordsAreReadPastAndNotCounted) {
  TempDir tmp;
  auto store = *TestStore::open(tmp.path(), "p");
  // 1..4 plain, 5 flagged, 6 plain in another conversation, 7 flagged, 8 plain.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(store->append(rec("plain" + std::to_string(i))));
  ASSERT_TRUE(store->append(rec("hit5", dm("alice"), 1)));
  ASSERT_TRUE(store->append(rec("other6", room(3))));
  ASSERT_TRUE(store->append(rec("hit7", dm("alice"), 2)));
  ASSERT_TRUE(store->append(rec("plain8")));
  struct Case {
    std::string name;
    std::uint64_t after;
    std::size_t limit;
    std::optional<tosk_protocol::Convo> convo;
    bool filter;
    std::vector<std::string> want;
    std::uint64_t examined;
  };
  // examined is the last sequence number read, or the start point when nothing is read. For the
  // first case, seqs 1 to 4 fail the filter and seq 5 fills limit 1, so it is 5, not 1. In the
  // conversation case, seq 6 is in room 3 and is dropped, seq 7 is kept, and with room left under
  // limit 5 the read goes on to seq 8.
  const std::vector<Case> cases = {
      {"filter reads past four dropped records with limit 1", 0, 1, std::nullopt, true, {"hit5"}, 5},
      {"filter fills the limit with matches only", 0, 2, std::nullopt, true, {"hit5", "hit7"}, 7},
      {"filter that keeps nothing examines to the end", 7, 5, std::nullopt, true, {}, 8},
      {"no filter counts every record", 0, 2, std::nullopt, false, {"plain1", "plain2"}, 2},
      {"conversation and filter", 5, 5, dm("alice"), true, {"hit7"}, 8},
      {"nothing after the end", 8, 5, std::nullopt, false, {}, 8},
      {"limit zero reads nothing", 0, 0, std::nullopt, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty Keep means no filter, so every record in the conversation counts toward the limit.
    auto got = store->scan_after(c.after, c.limit, c.convo, c.filter ? flagged() : TestStore::Keep{});
    EXPECT_EQ(kept_texts(got.kept), c.want);
    EXPECT_EQ(got.examined, c.examined);
  }
  // Reads leave the store unchanged: the last appended record is still seq 8.
  EXPECT_EQ(store->latest_seq(), 8u);
}

// Runs the waiter and an appender that writes `later` one by one, each
// after a short pause, on one io_context with a generous deadline.
std::vector<std::string> wait_with_appends(TestStore& store, std::vector<TestRecord> later,
                                           WaitClock::duration wait, std::uint64_t after = 0,
                                           std::optional<tosk_protocol::Convo> convo = std::nullopt) {
  // Both coroutines share this single io_context. The waiter is spawned first, so it starts before
  // the appender's first 20ms pause ends.
  boost::asio::io_context io;
  std::optional<std::vector<TestRecord>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        // The deadline is fixed when the waiter first runs, and got is set only once wait_after
        // completes. The flagged filter is always applied.
        got = co_await store.wait_after(after, 10, convo, WaitClock::now() + wait, flagged());
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        for (auto& r : later) {
          (void)co_await rt::sleep_for(20ms);
          EXPECT_TRUE(store.append(std::move(r)));
        }
      },
      boost::asio::detached);
  // run_for returns as soon as both coroutines have finished, so the elapsed time follows the
  // wait; 30s is only a cap.
  io.run_for(30s);
  EXPECT_TRUE(got) << "the wait did not end";
  return got ? kept_texts(*got) : std::vector<std::string>{"<none>"};
}

TEST(InboxWait, ReturnsWhatIsThereWithoutWaiting) {
  TempDir tmp;
  auto store = *TestStore::open(tmp.path(), "p");
  ASSERT_TRUE(store->append(rec("hit", dm("alice"), 2)));
  const auto start = WaitClock::now();
  // The stored record already matches (flags 2, alice), so the wait must return it at once rather
  // than sleep toward the 20s deadline.
  EXPECT_EQ(wait_with_appends(*store, {}, 20s), std::vector<std::string>{"hit"});
  EXPECT_LT(WaitClock::now() - start, 20s);
}

TEST(InboxWait, ADroppedAppendKeepsItWaitingUntilAMatchArrives) {
  TempDir tmp;
  auto store = *TestStore::open(tmp.path(), "p");
  ASSERT_TRUE(store->append(rec("old")));
  // "old" and "chatter" fail the filter, and "other convo" is flagged but in room 1. Only "late
  // hit" passes both the filter and the conversation, so the wait has to survive two appends that
  // keep nothing.
  const auto got = wait_with_appends(*store, {rec("chatter"), rec("other convo", room(1), 2), rec("late hit", dm("alice"), 1)},
                                     20s, 0, dm("alice"));
  EXPECT_EQ(got, std::vector<std::string>{"late hit"});
}

TEST(InboxWait, EndsEmptyAtTheDeadlineAndNotBefore) {
  TempDir tmp;
  auto store = *TestStore::open(tmp.path(), "p");
  const auto start = WaitClock::now();
  // "chatter" arrives after about 20ms and is dropped, so the wait can only end at the 300ms
  // deadline, empty.
  EXPECT_TRUE(wait_with_appends(*store, {rec("chatter")}, 300ms).empty());
  EXPECT_GE(WaitClock::now() - start, 300ms);
}

}  // namespace
}  // namespace tosk_daemon::inbox
