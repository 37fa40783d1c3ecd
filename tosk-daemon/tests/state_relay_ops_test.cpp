// Relay operations: queueing with drop notices, round trips with their
// deadline and failures, acknowledgements, and the relay link state events.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "state_fixture.h"
#include "tosk_daemon/relay/outbox.h"
#include "tosk_daemon/state/relay_ops.h"

namespace tosk_daemon::state {
namespace {

using namespace std::chrono_literals;
using testing::StateFixture;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
namespace client = tosk_protocol::signaling::client;
namespace pl = tosk_protocol::wire::payloads;

using RelayOpsTest = StateFixture;

// whois and sealed_dm build the two client message kinds used below; sealed_dm sets only the
// recipient.
ClientMsg whois(std::string nick) { return ClientMsg(client::Whois{std::move(nick)}); }
ClientMsg sealed_dm(std::string to) {
  client::RelayDmToDevice m;
  m.to = std::move(to);
  return ClientMsg(std::move(m));
}

// Everything published so far, as events.
std::vector<WireEvent> drain(rt::Broadcast<EventRecord>::Receiver& r) {
  std::vector<WireEvent> out;
  for (;;) {
    // try_recv never waits, so the loop returns only what had already been published by the time
    // it runs.
    auto got = r.try_recv();
    if (!got.value) return out;
    out.push_back(got.value->event);
  }
}

// Keeps just the relay-state payloads, in published order.
std::vector<pl::RelayStateData> relay_states(const std::vector<WireEvent>& evs) {
  std::vector<pl::RelayStateData> out;
  for (const auto& e : evs) {
    if (auto* s = e.get_if<WireEvent::RelayState>()) out.push_back(s->value);
  }
  return out;
}

// Keeps just the system notices, in published order.
std::vector<pl::SystemNotice> notices(const std::vector<WireEvent>& evs) {
  std::vector<pl::SystemNotice> out;
  for (const auto& e : evs) {
    if (auto* s = e.get_if<WireEvent::System>()) out.push_back(s->value);
  }
  return out;
}

// Lets other tasks on the io_context run once.
rt::Task<void> yield_once() {
  // Posting to the coroutine's own executor and awaiting it suspends this task for one turn so
  // other tasks queued on the io_context get to run.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST_F(RelayOpsTest, RoundTripTimesOutWithTheLabelAndWithdrawsItsMessage) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    // No task answers, so after 20ms roundtrip is expected to fail with "timeout" and a message
    // naming the label, and to remove its pending operation.
    auto r = co_await s->roundtrip<types::WhoisOpReply>(whois("bob"), 20ms, "Whois");
    TOSK_CO_ASSERT(!r);
    EXPECT_EQ(r.error(), cmd::CmdErr("timeout", "relay did not reply to Whois"));
    EXPECT_EQ(s->pending_ops.size(), 0u);
    // Never written, so taken back: it will not reach the relay later.
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
  });
}

TEST_F(RelayOpsTest, ReplyDeliveredAndAcknowledged) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    auto [done_tx, done_rx] = rt::Oneshot<bool>::make(ex);
    // The answering task runs beside roundtrip and yields until the operation is both registered
    // and queued, so it never answers an id that does not exist yet.
    auto answer = [](std::shared_ptr<DaemonState> st, rt::Oneshot<bool>::Sender done) -> rt::Task<void> {
      // The operation is registered before its message is queued; answer
      // once it is in the outbox.
      while (st->pending_ops.size() == 0 || co_await st->outbox->pending_count() == 0) co_await yield_once();
      // Only one round trip is in flight, so the first pending id is the one to answer.
      const std::uint64_t op = st->pending_ops.ids().front();
      types::BbsPostOpReply reply{77};
      EXPECT_TRUE(co_await st->deliver_op_reply(OpId{op}, reply));
      // This signals the test once delivery has returned, so the outbox check below runs after the
      // acknowledgement.
      done.send(true);
    };
    boost::asio::co_spawn(ex, answer(s, std::move(done_tx)), boost::asio::detached);
    // Built before the await: g++ 12 mishandles temporaries inside co_await.
    ClientMsg post{client::BbsPost{}};
    auto r = co_await s->roundtrip<types::BbsPostOpReply>(std::move(post), 2s, "BbsPostOk");
    TOSK_CO_ASSERT(r);
    EXPECT_EQ(r->id, 77);
    // Once the answering side has acknowledged: nothing left queued.
    EXPECT_TRUE(co_await done_rx.recv());
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
    auto states = relay_states(drain(recs));
    TOSK_CO_ASSERT(!states.empty());
    // The last relay-state event must report zero pending operations once the reply has been
    // handled.
    EXPECT_EQ(states.back().pending_ops, 0u);
    EXPECT_EQ(s->pending_ops.size(), 0u);
  });
}

TEST_F(RelayOpsTest, FailedOperationsReportTheRelaysErrorOrAborted) {
  struct Case {
    bool store_error;
    cmd::CmdErr want;
  };
  const Case cases[] = {
      {true, cmd::CmdErr("rate_limited", "slow down")},
      {false, cmd::CmdErr("relay_failed", "relay aborted Whois")},
  };
  for (const auto& c : cases) {
    auto s = make_state();
    run([&](rt::Executor ex) -> rt::Task<void> {
      auto fail = [](std::shared_ptr<DaemonState> st, bool store) -> rt::Task<void> {
        while (st->pending_ops.size() == 0 || co_await st->outbox->pending_count() == 0) co_await yield_once();
        const std::uint64_t op = st->pending_ops.ids().front();
        if (store) {
          cmd::CmdErr err("rate_limited", "slow down");
          // A stored relay error is expected to reach the waiter exactly as given.
          co_await st->fail_op(OpId{op}, std::move(err));
        } else {
          // Dropping the pending entry without storing an error makes the waiter see
          // "relay_failed" with "relay aborted" and the label.
          st->pending_ops.drop(op);
        }
      };
      boost::asio::co_spawn(ex, fail(s, c.store_error), boost::asio::detached);
      auto r = co_await s->roundtrip<types::WhoisOpReply>(whois("bob"), 2s, "Whois");
      TOSK_CO_ASSERT(!r);
      EXPECT_EQ(r.error(), c.want);
      // Once the error has been handed to the waiter, nothing is expected to remain in op_errors.
      EXPECT_EQ(s->op_errors.size(), 0u);
    });
  }
}

TEST_F(RelayOpsTest, AReplyOfAnotherTypeIsNotDelivered) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto answer = [](std::shared_ptr<DaemonState> st) -> rt::Task<void> {
      while (st->pending_ops.size() == 0 || co_await st->outbox->pending_count() == 0) co_await yield_once();
      const std::uint64_t op = st->pending_ops.ids().front();
      types::BbsPostOpReply reply{1};
      // A reply of a different type from the one the round trip awaits is refused with false, and
      // the waiter then fails with "relay_failed".
      EXPECT_FALSE(co_await st->deliver_op_reply(OpId{op}, reply));
    };
    boost::asio::co_spawn(ex, answer(s), boost::asio::detached);
    auto r = co_await s->roundtrip<types::WhoisOpReply>(whois("bob"), 2s, "Whois");
    TOSK_CO_ASSERT(!r);
    EXPECT_EQ(r.error().code, "relay_failed");
  });
}

TEST_F(RelayOpsTest, EnqueuePublishesStateThenSignInStatus) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    // Each enqueue publishes a relay-state event with the new pending count, "down" here because
    // no link is up, then a sign-in status event, so two enqueues give four events.
    co_await s->enqueue(whois("a"));
    co_await s->enqueue(whois("b"));
    auto evs = drain(recs);
    TOSK_CO_ASSERT(evs.size() == 4u);
    EXPECT_EQ(evs[0], WireEvent(WireEvent::RelayState{pl::RelayStateData{"down", 1}}));
    EXPECT_TRUE(evs[1].is<WireEvent::Auth>());
    EXPECT_EQ(evs[2], WireEvent(WireEvent::RelayState{pl::RelayStateData{"down", 2}}));
    EXPECT_TRUE(evs[3].is<WireEvent::Auth>());
  });
}

TEST_F(RelayOpsTest, StateChangesAreRecordedAndPublished) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    for (auto next : {RelayLinkState::Reconnecting, RelayLinkState::Connected, RelayLinkState::Updating,
                      RelayLinkState::Down}) {
      // Each change is stored in relay_state, makes relay_connected true only for Connected, and
      // publishes one relay-state event naming the state in lowercase.
      co_await s->on_relay_state_change(next);
      EXPECT_EQ(co_await s->relay_state.get(), next);
      EXPECT_EQ(co_await s->relay_connected(), next == RelayLinkState::Connected);
    }
    auto states = relay_states(drain(recs));
    TOSK_CO_ASSERT(states.size() == 4u);
    EXPECT_EQ(states[0].state, "reconnecting");
    EXPECT_EQ(states[1].state, "connected");
    EXPECT_EQ(states[2].state, "updating");
    EXPECT_EQ(states[3].state, "down");
  });
}

TEST_F(RelayOpsTest, DroppedOperationsAreAnnouncedWithTheirMessageCount) {
  struct Case {
    std::vector<outbox::Dropped> dropped;
    std::optional<std::string> text;
  };
  // A sealed message on the receipt lane counts as an operation but not as a message, so with one
  // whois the notice reports two operations and none of them messages.
  const outbox::Dropped acknowledgement{sealed_dm("a"), outbox::Lane::receipt};
  const Case cases[] = {
      {{}, std::nullopt},
      {{{whois("x")}, acknowledgement},
       "the relay backlog hit its limit; 2 queued operation(s) were dropped \xE2\x80\x94 none of them were messages"},
      {{{sealed_dm("a")}, {whois("x")}, {sealed_dm("b")}},
       "the relay backlog hit its limit; 3 queued operation(s) were dropped \xE2\x80\x94 2 of them were messages that "
       "will never arrive"},
  };
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    for (const auto& c : cases) {
      // One state and one subscriber serve all cases, and the wait below drains each case's notice
      // before the next case runs.
      s->announce_dropped_ops(c.dropped);
      (void)co_await rt::sleep_for(3 * state::OutboxDrops::quiet_gap);
      auto got = notices(drain(recs));
      if (!c.text) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      TOSK_CO_ASSERT(got.size() == 1u);
      EXPECT_EQ(got[0].code, "outbox_overflow");
      EXPECT_EQ(got[0].msg, *c.text);
    }
  });
}

TEST_F(RelayOpsTest, AFullOutboxEvictsTheOldestAndSaysSo) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    // Filling to capacity with sealed messages means any eviction can only drop a message.
    for (std::size_t i = 0; i < outbox::capacity; ++i) co_await s->enqueue(sealed_dm("bob"));
    // Subscribing after the fill means only the overflowing enqueue's relay-state event is seen.
    auto recs = s->subscribe_records(ex);
    co_await s->enqueue(whois("x"));
    (void)co_await rt::sleep_for(3 * state::OutboxDrops::quiet_gap);
    auto evs = drain(recs);
    auto got = notices(evs);
    TOSK_CO_ASSERT(got.size() == 1u);
    EXPECT_EQ(got[0].msg,
              "the relay backlog hit its limit; 1 queued operation(s) were dropped \xE2\x80\x94 1 of them was a "
              "message that will never arrive");
    auto states = relay_states(evs);
    TOSK_CO_ASSERT(states.size() == 1u);
    // The pending count stays at capacity because one entry was evicted for the new one.
    EXPECT_EQ(states[0].pending_ops, outbox::capacity);
  });
}

// A flood that overflows the outbox at every queued operation is told once,
// with its count, in one notice and one log line, when it ends.
TEST_F(RelayOpsTest, ABurstOfDropsIsOneNoticeWithItsCount) {
  auto s = make_state();
  tosk_config::testing::LogCapture logs;
  run([&](rt::Executor ex) -> rt::Task<void> {
    for (std::size_t i = 0; i < outbox::capacity; ++i) {
      // Named: g++ 12 mishandles a conditional's temporary inside co_await.
      ClientMsg msg = i % 5 == 0 ? sealed_dm("bob") : whois("w");
      co_await s->enqueue(std::move(msg));
    }
    // Each of these 500 whois overflows the full outbox and evicts one of the oldest entries.
    for (std::size_t i = 0; i < 500; ++i) co_await s->enqueue(whois("x"));
    // Subscribed after the burst (its relay-state events would overrun the
    // receiver): the notice comes once the burst is over.
    auto recs = s->subscribe_records(ex);
    (void)co_await rt::sleep_for(3 * state::OutboxDrops::quiet_gap);
    auto got = notices(drain(recs));
    // Every notice beyond the first is reported by name, so a burst split into several notices
    // shows what was sent.
    for (std::size_t i = 1; i < got.size(); ++i) ADD_FAILURE() << "another notice: " << got[i].msg;
    TOSK_CO_ASSERT(got.size() == 1u);
    EXPECT_EQ(got[0].msg,
              "the relay backlog hit its limit; 500 queued operation(s) were dropped \xE2\x80\x94 100 of them were "
              "messages that will never arrive");
  });
  // The whole burst is also expected to produce a single warning in the log.
  EXPECT_EQ(logs.count("[WARN]"), 1u);
}

TEST(RelayOpsLimitTest, HugeLimitsWaitWithoutEnd) {
  // The largest duration counts as waiting without end, while a year still counts as a real
  // deadline.
  EXPECT_TRUE(waits_without_end(std::chrono::steady_clock::duration::max()));
  EXPECT_FALSE(waits_without_end(std::chrono::hours(24 * 365)));
}

}  // namespace
}  // namespace tosk_daemon::state
