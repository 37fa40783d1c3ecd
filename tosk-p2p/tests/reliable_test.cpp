/*
 * Tests in-order delivery without sockets. ReliableReceiver buffers payloads that arrive ahead of
 * the next expected number, within a window and a byte cap, releases them once the gap fills, and
 * acks the highest number delivered in order. ReliableSender numbers payloads from zero, drops
 * them on a cumulative ack, and hands back those whose last send is a timeout old. Every time is
 * passed in from t0, so schedules come out exact.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tosk_p2p/reliable/receiver.h"
#include "tosk_p2p/reliable/sender.h"

namespace tosk_p2p::reliable {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0{};
// An entry becomes due once now minus its last send reaches 400 ms; 399 ms is not enough.
constexpr auto rto = 400ms;

Bytes bytes_of(std::uint8_t tag) { return Bytes{tag}; }

std::vector<Bytes> list(std::initializer_list<std::uint8_t> tags) {
  std::vector<Bytes> out;
  for (auto t : tags) out.push_back(bytes_of(t));
  return out;
}

// Sequence numbers in the order unacked() yields them, which these tests expect to be ascending.
std::vector<std::uint64_t> keys(const ReliableSender& s) {
  std::vector<std::uint64_t> out;
  for (const auto& [seq, u] : s.unacked()) out.push_back(seq);
  return out;
}

TEST(ReliableReceiver, EarlyDataWaitsForTheGap) {
  ReliableReceiver r;
  auto first = r.on_data(1, bytes_of(1));
  // Nothing is in order yet, so there is no ack at all, rather than an ack of some number.
  EXPECT_EQ(first.ack, std::nullopt);
  EXPECT_TRUE(first.released.empty());
  auto second = r.on_data(0, bytes_of(0));
  EXPECT_EQ(second.ack, 1u);
  EXPECT_EQ(second.released, list({0, 1}));
  EXPECT_EQ(r.next_expected(), 2u);
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(ReliableReceiver, FirstPayloadIsAcknowledgedAsZero) {
  ReliableReceiver r;
  auto got = r.on_data(0, bytes_of(9));
  // Zero is a real ack here, distinct from the nullopt that means no ack.
  EXPECT_EQ(got.ack, 0u);
  EXPECT_EQ(got.released, list({9}));
}

TEST(ReliableReceiver, DuplicatesAndRepeatsAtFive) {
  ReliableReceiver r;
  for (std::uint8_t s = 0; s < 5; ++s) r.on_data(s, bytes_of(s));
  ASSERT_EQ(r.next_expected(), 5u);

  // A number already delivered is acked again with the last in-order number, 4, and is not
  // released again.
  auto old = r.on_data(3, bytes_of(33));
  EXPECT_EQ(old.ack, 4u);
  EXPECT_TRUE(old.released.empty());

  EXPECT_EQ(r.on_data(7, bytes_of(7)).ack, 4u);
  EXPECT_EQ(r.on_data(7, bytes_of(77)).ack, 4u);
  EXPECT_EQ(r.buffered(), 1u);
  r.on_data(6, bytes_of(6));
  // The first copy of 7 is the one kept.
  EXPECT_EQ(r.on_data(5, bytes_of(5)).released, list({5, 6, 7}));
}

TEST(ReliableReceiver, FarAheadDataIsDroppedUnacknowledged) {
  ReliableReceiver r;
  for (std::uint8_t s = 0; s < 3; ++s) r.on_data(s, bytes_of(s));
  // next_expected is 3, so 3 + max_ahead is the last number kept; one past it is dropped with no
  // ack.
  auto far = r.on_data(3 + max_ahead + 1, bytes_of(1));
  EXPECT_EQ(far.ack, std::nullopt);
  EXPECT_TRUE(far.released.empty());
  EXPECT_EQ(r.buffered(), 0u);
  // The edge of the window is still kept, and the largest number too is
  // refused without overflow.
  EXPECT_EQ(r.on_data(3 + max_ahead, bytes_of(2)).ack, 2u);
  EXPECT_EQ(r.buffered(), 1u);
  EXPECT_EQ(r.on_data(UINT64_MAX, bytes_of(3)).ack, std::nullopt);
  EXPECT_EQ(r.buffered(), 1u);
}

TEST(ReliableReceiver, EarlyDataStopsAtTheByteCapWhileTheNextNumberAlwaysGoesThrough) {
  ReliableReceiver r;
  const Bytes quarter(max_buffered_bytes / 4, 7);
  for (std::uint64_t s = 1; s <= 4; ++s) EXPECT_TRUE(r.on_data(s, quarter).released.empty());
  // Four quarters at numbers 1 to 4 fill the cap exactly while 0 is still missing.
  EXPECT_EQ(r.buffered_bytes(), max_buffered_bytes);
  // Full: one more early byte is dropped unacknowledged and not wanted twice.
  EXPECT_TRUE(r.wants(5));
  auto over = r.on_data(5, bytes_of(5));
  EXPECT_EQ(over.ack, std::nullopt);
  EXPECT_EQ(r.buffered(), 4u);
  EXPECT_FALSE(r.wants(4));
  // The gap is never refused, and filling it empties the buffer.
  auto filled = r.on_data(0, bytes_of(0));
  // 0 fills the gap, releasing 0 to 4 at once and acking 4.
  EXPECT_EQ(filled.released.size(), 5u);
  EXPECT_EQ(filled.ack, 4u);
  EXPECT_EQ(r.buffered_bytes(), 0u);
  EXPECT_FALSE(r.wants(4));
  EXPECT_TRUE(r.wants(5));
  EXPECT_FALSE(r.wants(5 + max_ahead + 1));
}

TEST(ReliableSender, NumbersFromZeroAndCumulativeAcks) {
  struct Case {
    std::uint64_t ack;
    std::vector<std::uint64_t> left;
  };
  // Each row starts a fresh sender holding 0 to 4. An ack covers its own number, an ack past every
  // entry clears them all, and next_seq stays 5.
  const Case cases[] = {{2, {3, 4}}, {10, {}}, {0, {1, 2, 3, 4}}, {4, {}}};
  for (const auto& c : cases) {
    ReliableSender s;
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(s.on_send(bytes_of(i), t0), i);
    s.on_ack(c.ack);
    EXPECT_EQ(keys(s), c.left) << "ack " << c.ack;
    EXPECT_EQ(s.next_seq(), 5u);
  }
}

TEST(ReliableSender, AckBelowEveryEntryChangesNothing) {
  ReliableSender s;
  for (std::uint8_t i = 0; i < 5; ++i) s.on_send(bytes_of(i), t0);
  s.on_ack(2);
  // A lower, stale ack neither removes nor restores entries.
  s.on_ack(1);
  EXPECT_EQ(keys(s), (std::vector<std::uint64_t>{3, 4}));
}

TEST(ReliableSender, RetransmitsOnlyWhatIsDue) {
  ReliableSender s;
  s.on_send(bytes_of(0), t0);
  s.on_send(bytes_of(1), t0 + 300ms);
  EXPECT_TRUE(s.due_retransmits(t0 + 399ms, rto).empty());

  auto due = s.due_retransmits(t0 + 400ms, rto);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, 0u);
  EXPECT_EQ(due[0].second, bytes_of(0));
  EXPECT_EQ(s.unacked().at(0).tries, 2u);
  EXPECT_EQ(s.unacked().at(0).last_sent, t0 + 400ms);
  EXPECT_EQ(s.unacked().at(1).tries, 1u);

  // Payload 0 was last sent at 400 ms and payload 1 at 300 ms, so at 800 ms both are due, lowest
  // number first.
  due = s.due_retransmits(t0 + 800ms, rto);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].first, 0u);
  EXPECT_EQ(due[1].first, 1u);
}

// Ticks every 200 ms with a 400 ms timeout: nine sends in all, and the ninth
// makes the sender dead about 3.2 s after the first.
TEST(ReliableSender, DeadAfterNineSends) {
  ReliableSender s;
  s.on_send(bytes_of(0), t0);
  auto now = t0;
  int ticks = 0;
  while (!s.is_dead(8)) {
    ASSERT_LT(ticks, 100);
    now += 200ms;
    ++ticks;
    // Due at 400, 800 and so on up to 3200 ms: the first send plus eight retransmits makes nine
    // tries, and is_dead(8) is false at eight tries and true at nine.
    s.due_retransmits(now, rto);
    if (s.unacked().at(0).tries == 8) {
      EXPECT_FALSE(s.is_dead(8));
    }
  }
  EXPECT_EQ(s.unacked().at(0).tries, 9u);
  EXPECT_EQ(now - t0, 3200ms);
}

}  // namespace
}  // namespace tosk_p2p::reliable
