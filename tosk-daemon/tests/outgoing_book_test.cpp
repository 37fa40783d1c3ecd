// The book of messages on their way: which acknowledgement ends which
// message, from which key, once; events for their drivers with one report
// for all; and the copies' backoff.
#include "tosk_daemon/state/outgoing_book.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::state {
namespace {

using tosk_protocol::PeerKey;
using tosk_protocol::testing::key_of;

tosk_protocol::SealedDm envelope(std::uint8_t first_nonce_byte) {
  tosk_protocol::SealedDm e;
  e.nonce.fill(0);
  e.nonce[0] = first_nonce_byte;
  e.nonce[7] = 0x01;
  return e;
}

struct Book {
  boost::asio::io_context io;
  OutgoingBook book;

  // A message to bob at `ts`: a relayed copy sealed to device 2 (sent when
  // `sent`), its tunnel to key 3 when `tunnelled`.
  std::shared_ptr<OutgoingDm> add(tosk_protocol::TimestampMs ts, bool sent = true, bool tunnelled = true) {
    auto m = std::make_shared<OutgoingDm>(io.get_executor(), "bob", "hi", ts);
    m->fields.copies.push_back(SealedCopy{key_of(2), envelope(static_cast<std::uint8_t>(ts)), sent});
    if (tunnelled) m->fields.tunnel_keys.push_back(key_of(3));
    EXPECT_TRUE(book.add(m));
    return m;
  }
};

TEST(NonceId, IsTheNoncesFirstEightBytesLeastSignificantFirst) {
  EXPECT_EQ(nonce_id(envelope(0x2a)), 0x010000000000002aULL);
}

// The first acknowledgement of a message on a tunnel whose send command
// still waits decides the command's answer ("delivered"), once; on another
// leg, or once answered, the leg's own answer stands.
TEST(OutgoingBook, AnAcknowledgementOnATunnelClosesTheAnswerOfAWaitingCommand) {
  struct Case {
    const char* name;
    OutgoingStage stage;
    bool answer_open;
    bool answered;
  };
  const Case cases[] = {
      {"on a tunnel, the command waiting", OutgoingStage::tunnel, true, true},
      {"on a tunnel, answered already", OutgoingStage::tunnel, false, false},
      {"relayed: the relay's answer says how it went", OutgoingStage::relay, true, false},
      {"held for the next tunnel", OutgoingStage::held, true, false},
  };
  Book b;
  tosk_protocol::TimestampMs ts = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = b.add(++ts);
    m->fields.stage = c.stage;
    m->fields.answer_open = c.answer_open;
    const auto first = b.book.acknowledge("bob", key_of(3), ts);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->first);
    EXPECT_EQ(first->answered, c.answered);
    EXPECT_EQ(b.book.with(*m, [](const OutgoingFields& f) { return f.delivered_told; }), c.answered);
    EXPECT_EQ(b.book.with(*m, [](const OutgoingFields& f) { return f.answer_open; }), c.answer_open && !c.answered);
    const auto again = b.book.acknowledge("bob", key_of(2), ts);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->first);
    EXPECT_FALSE(again->answered) << "told once";
  }
}

// Only the device a message was sealed to, or the tunnel that carried it,
// ends it.
TEST(OutgoingBook, AnAcknowledgementEndsTheMessageItNamesFromTheKeysItWentTo) {
  struct Case {
    const char* name;
    std::string nick;
    PeerKey key;
    std::uint64_t id;
    bool ends;
  };
  const std::uint64_t nonce = nonce_id(envelope(10));
  const Case cases[] = {
      {"the time stamp from the sealed device", "bob", key_of(2), 10, true},
      {"the nonce id from the sealed device", "bob", key_of(2), nonce, true},
      {"the time stamp from the tunnel's key", "bob", key_of(3), 10, true},
      {"the nonce id from the tunnel's key", "bob", key_of(3), nonce, false},
      {"a key the message never went to", "bob", key_of(9), 10, false},
      {"another nick's", "carol", key_of(2), 10, false},
      {"an id of the last run's counter", "bob", key_of(2), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    auto m = b.add(10);
    auto other = b.add(11);
    const auto got = b.book.acknowledge(c.nick, c.key, c.id);
    ASSERT_EQ(got.has_value(), c.ends);
    EXPECT_EQ(m->acked.fired(), c.ends);
    EXPECT_FALSE(other->acked.fired());
    if (!c.ends) continue;
    EXPECT_EQ(got->ts, 10u);
    EXPECT_TRUE(got->first);
    const auto again = b.book.acknowledge(c.nick, c.key, c.id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->first) << "confirmed once";
  }
}

TEST(OutgoingBook, ACopyNotSentYetIsNotAcknowledged) {
  Book b;
  (void)b.add(10, false, false);
  EXPECT_FALSE(b.book.acknowledge("bob", key_of(2), 10)) << "not sent: its device cannot have it";
}

// A second message at a time stamp already on its way is refused, never
// taken for a copy of the first; a finished one is remembered for its late
// acknowledgement, which is published once.
TEST(OutgoingBook, TimeStampsAreUniqueAndAFinishedMessageIsConfirmedLateOnce) {
  Book b;
  auto m = b.add(10);
  EXPECT_FALSE(b.book.add(std::make_shared<OutgoingDm>(b.io.get_executor(), "bob", "other", 10)));
  EXPECT_TRUE(b.book.add(std::make_shared<OutgoingDm>(b.io.get_executor(), "carol", "other", 10)));
  b.book.erase(*m);
  EXPECT_FALSE(b.book.find("bob", 10));
  const auto late = b.book.acknowledge("bob", key_of(2), nonce_id(envelope(10)));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ts, 10u);
  EXPECT_TRUE(late->first);
  EXPECT_FALSE(b.book.acknowledge("bob", key_of(2), 10)) << "published once";
}

// One report for everything an event moved on, once each has said; none
// when nothing waited; a record that ends without a word counts as nothing.
TEST(OutgoingBook, AnEventsReportComesOnceEveryMessageSaid) {
  Book b;
  auto one = b.add(10);
  auto two = b.add(11);
  auto held = b.add(12);
  for (const auto& m : {one, two}) b.book.with(*m, [](OutgoingFields& f) { f.stage = OutgoingStage::tunnel; });
  b.book.with(*held, [](OutgoingFields& f) { f.stage = OutgoingStage::held; });
  std::vector<std::optional<EndReport>> reports;
  auto reporter = std::make_shared<EndReporter>([&](const std::optional<EndReport>& r) { reports.push_back(r); });
  const auto moved = b.book.notify("bob", OutgoingEvent::tunnel_ended, OutgoingStage::tunnel, reporter);
  EXPECT_EQ(moved.size(), 2u) << "the held one waits for a tunnel, not on one";
  reporter->add(EndReport{});
  EXPECT_TRUE(reports.empty());
  auto [events, owed] = b.book.take_events(*one);
  EXPECT_EQ(events, static_cast<std::uint8_t>(OutgoingEvent::tunnel_ended));
  ASSERT_EQ(owed, reporter);
  owed->add(EndReport{.count = 1});
  EXPECT_TRUE(reports.empty());
  b.book.erase(*two);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(reports[0]->count, 1u);

  auto none = std::make_shared<EndReporter>([&](const std::optional<EndReport>& r) { reports.push_back(r); });
  EXPECT_TRUE(b.book.notify("carol", OutgoingEvent::tunnel_ended, OutgoingStage::tunnel, none).empty());
  none->add(EndReport{});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1]) << "nothing waited";
}

// An attempt's give-up and then its dial's close both tell of the same
// message before its driver ran: the first report says what became of it,
// the second finds it taken and says nothing.
TEST(OutgoingBook, TheFirstReportToldOfAMessageKeepsIt) {
  Book b;
  auto m = b.add(10);
  b.book.with(*m, [](OutgoingFields& f) { f.stage = OutgoingStage::tunnel; });
  std::vector<std::pair<char, std::optional<EndReport>>> reports;
  auto give_up = std::make_shared<EndReporter>([&](const auto& r) { reports.emplace_back('g', r); });
  auto close = std::make_shared<EndReporter>([&](const auto& r) { reports.emplace_back('c', r); });
  (void)b.book.notify("bob", OutgoingEvent::tunnel_ended, OutgoingStage::tunnel, give_up);
  give_up->add(EndReport{});
  (void)b.book.notify("bob", OutgoingEvent::tunnel_ended, OutgoingStage::tunnel, close);
  close->add(EndReport{});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 'c');
  EXPECT_FALSE(reports[0].second) << "the close moved nothing";
  auto [events, owed] = b.book.take_events(*m);
  ASSERT_EQ(owed, give_up);
  owed->add(EndReport{.count = 1});
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[1].second);
  EXPECT_EQ(reports[1].second->count, 1u);
}

// A recipient that never acknowledges gets a bounded number of copies, the
// first soon, then each later than the last, all well inside the day after
// which its sender gives up.
TEST(OutgoingBook, CopiesOfAnUnacknowledgedMessageAreBoundedAndSpreadOut) {
  using outgoing::next_copy_after;
  EXPECT_EQ(next_copy_after(1), outgoing::receipt_first_retry);
  std::chrono::seconds total{0};
  std::chrono::seconds last{0};
  std::size_t copies = 1;
  while (const auto wait = next_copy_after(copies)) {
    EXPECT_GE(*wait, last) << copies;
    EXPECT_LE(*wait, outgoing::receipt_retry_cap) << copies;
    last = *wait;
    total += *wait;
    ++copies;
  }
  EXPECT_EQ(copies, outgoing::receipt_copies);
  EXPECT_LT(total, outgoing::receipt_limit);
  EXPECT_FALSE(next_copy_after(0));
}

}  // namespace
}  // namespace tosk_daemon::state
