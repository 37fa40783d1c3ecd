// The relay outbox: its queue rules, the drop notice, and the drain task
// writing through the relay write half to a stand-in sink.
#include "tosk_daemon/relay/outbox.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::outbox {
namespace {

namespace client = tosk_protocol::signaling::client;
using namespace std::chrono_literals;
using net::relay::tx::RelaySink;
using tosk_config::testing::LogCapture;
using tosk_protocol::Bytes;
using tosk_protocol::Status;
using tosk_protocol::signaling::ClientEnvelope;

ClientMsg whois(std::string nick) { return client::Whois{std::move(nick)}; }
ClientMsg identify(std::string token) { return client::Identify{std::move(token)}; }
OpId op(std::uint64_t v) { return OpId{v}; }

std::vector<std::uint64_t> ids(const std::vector<std::pair<OpId, ClientMsg>>& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& [o, m] : batch) out.push_back(o.value);
  return out;
}

// ---- Queue -----------------------------------------------------------------

TEST(OutboxQueue, BatchesInArrivalOrderOnce) {
  Queue q;
  for (std::uint64_t i : {30, 10, 20}) EXPECT_TRUE(q.insert(op(i), whois("n" + std::to_string(i))).empty());
  auto batch = q.take_batch();
  EXPECT_EQ(ids(batch), (std::vector<std::uint64_t>{30, 10, 20}));
  EXPECT_EQ(batch[1].second, whois("n10"));
  EXPECT_TRUE(q.take_batch().empty()) << "in flight entries are not taken again";
  EXPECT_EQ(q.size(), 3u) << "entries stay until acknowledged";
  q.insert(op(40), whois("late"));
  EXPECT_EQ(ids(q.take_batch()), (std::vector<std::uint64_t>{40}));
  q.reset_in_flight();
  EXPECT_EQ(ids(q.take_batch()), (std::vector<std::uint64_t>{30, 10, 20, 40}));
}

TEST(OutboxQueue, ReinsertReplacesAndKeepsTheFirstPosition) {
  Queue q;
  q.insert(op(1), whois("a"));
  q.insert(op(2), whois("b"));
  ASSERT_EQ(q.take_batch().size(), 2u);
  q.insert(op(1), whois("a2"));  // replaced: no longer in flight
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.order_len(), 3u);
  auto batch = q.take_batch();
  ASSERT_EQ(ids(batch), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(batch[0].second, whois("a2"));
  q.reset_in_flight();
  EXPECT_EQ(ids(q.take_batch()), (std::vector<std::uint64_t>{1, 2})) << "the second occurrence is skipped";
}

TEST(OutboxQueue, CapEvictsTheOldestPresentEntry) {
  Queue q;
  for (std::uint64_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.insert(op(i), whois(std::to_string(i))).empty());
  q.take_batch();  // everything in flight: eviction ignores that
  q.ack(op(0));    // acknowledged ids at the front are skipped
  q.ack(op(1));
  q.insert(op(5000), whois("x"));
  q.insert(op(5001), whois("y"));
  EXPECT_EQ(q.size(), capacity);

  LogCapture logs;
  auto evicted = q.insert(op(5002), whois("z"));
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], (Dropped{whois("2"), Lane::general}));
  EXPECT_EQ(q.size(), capacity);
  EXPECT_TRUE(logs.taken().empty()) << "the caller tells of a burst once";

  // Replacing an existing id adds no entry, so nothing is evicted.
  EXPECT_TRUE(q.insert(op(3), whois("3b")).empty());
}

// A peer can make us answer offers without end, and a mailbox of thousands
// of items makes as many acknowledgements: neither takes the room of
// everything else, nor does a full backlog take theirs.
TEST(OutboxQueue, AcknowledgementsAndSignalsHaveRoomOfTheirOwn) {
  namespace sk = tosk_protocol::signal_kind;
  const auto answer = [](std::uint64_t id) {
    return ClientMsg(client::SignalToNick{"zed", tosk_protocol::Signal(sk::Answer{id, {}})});
  };
  Queue q;
  std::uint64_t next = 1;
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.insert(op(next++), whois("w")).empty());
  const std::uint64_t first_ack = next;
  for (std::size_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(q.insert(op(next++), ClientMsg(client::MailboxAck{static_cast<std::int64_t>(i)})).empty());
  }
  std::size_t evicted = 0;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    for (const auto& d : q.insert(op(next++), answer(i))) {
      ++evicted;
      EXPECT_TRUE(d.msg.is<client::SignalToNick>()) << "only answers give way to answers";
      EXPECT_EQ(d.lane, Lane::signal);
    }
  }
  EXPECT_GT(evicted, 0u);
  EXPECT_TRUE(q.contains(op(1))) << "the oldest other operation stays";
  for (std::uint64_t a = first_ack; a < first_ack + 3000; ++a) ASSERT_TRUE(q.contains(op(a)));
  EXPECT_TRUE(q.contains(op(next - 1))) << "the newest answer is kept";

  // More of everything else pushes out only the oldest of everything else.
  for (const auto& d : q.insert(op(next++), whois("late"))) EXPECT_EQ(d.msg, whois("w"));
  EXPECT_FALSE(q.contains(op(1)));
  EXPECT_TRUE(q.contains(op(first_ack)));
}

// A recipient answers every direct message it files with a sealed cast to
// its sender: a burst of mail makes as many, and they look like any room
// cast. Filed in a lane of their own, they take no room of the user's own
// messages, and when they are dropped they are not counted as messages.
TEST(OutboxQueue, AcknowledgementCastsHaveALaneOfTheirOwnAndAreNoMessages) {
  const ClientMsg cast = client::RelayCastToDevice{};
  Queue q;
  std::uint64_t next = 1;
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.insert(op(next++), cast).empty()) << "the user's casts";
  std::vector<Dropped> dropped;
  for (std::size_t i = 0; i < receipt_capacity + 3; ++i) {
    for (auto& d : q.insert(op(next++), cast, Lane::receipt)) dropped.push_back(std::move(d));
  }
  EXPECT_EQ(q.size(Lane::general), capacity) << "every one of the user's stays";
  EXPECT_EQ(q.size(Lane::receipt), receipt_capacity);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(overflow_notice(dropped),
            "the relay backlog hit its limit; 3 queued operation(s) were dropped \xE2\x80\x94 none of them were "
            "messages");
}

TEST(OutboxQueue, AckPopsStaleIdsFromTheFront) {
  Queue q;
  for (std::uint64_t i = 1; i <= 4; ++i) q.insert(op(i), whois("n"));
  q.ack(op(2));
  EXPECT_EQ(q.order_len(), 4u) << "a gap behind the front stays";
  q.ack(op(99));
  EXPECT_EQ(q.order_len(), 4u);
  q.ack(op(1));
  EXPECT_EQ(q.order_len(), 2u) << "1 and the stale 2 popped";
  q.ack(op(4));
  q.ack(op(3));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.order_len(), 0u);
}

TEST(OutboxQueue, UnknownAckStillPopsStaleFront) {
  Queue q;
  q.insert(op(1), whois("a"));
  q.insert(op(2), whois("b"));
  q.insert(op(1), whois("a"));  // order: 1 2 1
  // Drop entry 1 by eviction-free means: withdraw it (never written).
  EXPECT_TRUE(q.withdraw(op(1)));
  EXPECT_EQ(q.order_len(), 2u);  // 2 1: the stale front 1 popped
  q.ack(op(77));
  EXPECT_EQ(q.order_len(), 2u);
  EXPECT_EQ(ids(q.take_batch()), (std::vector<std::uint64_t>{2}));
}

// A front entry that is never acknowledged must not let the order grow
// with every acknowledged id behind it.
TEST(OutboxQueue, OrderStaysBoundedBehindAStuckFront) {
  Queue q;
  q.insert(op(0), whois("stuck"));
  for (std::uint64_t i = 1; i <= 20 * capacity; ++i) {
    q.insert(op(i), whois("n"));
    q.ack(op(i));
  }
  EXPECT_EQ(q.size(), 1u);
  EXPECT_LE(q.order_len(), 2 * capacity + 65);
  q.insert(op(1), whois("again"));
  EXPECT_EQ(ids(q.take_batch()), (std::vector<std::uint64_t>{0, 1}));
}

TEST(OutboxQueue, DiscardIdentifies) {
  Queue q;
  q.insert(op(1), whois("a"));
  q.insert(op(2), whois("b"));
  q.ack(op(2));
  q.insert(op(3), whois("c"));
  EXPECT_EQ(q.discard_identifies(), 0u);
  EXPECT_EQ(q.order_len(), 3u) << "untouched without identifies";

  q.insert(op(4), identify("t1"));
  q.take_batch();  // in flight or not, they go
  q.insert(op(5), identify("t2"));
  q.insert(op(6), whois("d"));
  EXPECT_EQ(q.discard_identifies(), 2u);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.order_len(), 3u);
  q.reset_in_flight();
  EXPECT_EQ(ids(q.take_batch()), (std::vector<std::uint64_t>{1, 3, 6}));
}

TEST(OutboxQueue, WithdrawOnlyWhatWasNeverWritten) {
  struct Case {
    const char* name;
    bool take, write, reset;
    bool removed;
  } cases[] = {
      {"waiting", false, false, false, true},
      {"taken, not yet written", true, false, false, true},
      {"written", true, true, false, false},
      {"written, then reset for a resend", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    q.insert(op(1), whois("a"));
    q.insert(op(2), whois("b"));
    if (c.take) q.take_batch();
    if (c.write) {
      EXPECT_TRUE(q.begin_write(op(1)));
    }
    if (c.reset) q.reset_in_flight();
    EXPECT_EQ(q.withdraw(op(1)), c.removed);
    EXPECT_EQ(q.size(), c.removed ? 1u : 2u);
    // A copy taken before the withdrawal is not written afterwards.
    if (c.take && !c.write) {
      EXPECT_FALSE(q.begin_write(op(1)));
    }
  }
  Queue q;
  EXPECT_FALSE(q.withdraw(op(9)));
}

// The copies of one message are taken back together or not at all: a
// message partly written may arrive, so none of it is withdrawn.
TEST(OutboxQueue, WithdrawAllTakesBackAWholeMessageOrNothing) {
  Queue q;
  q.insert(op(1), whois("a"));
  q.insert(op(2), whois("b"));
  q.insert(op(3), whois("c"));
  q.take_batch();
  ASSERT_TRUE(q.begin_write(op(2)));
  const std::vector<OpId> partly{op(1), op(2)};
  EXPECT_FALSE(q.withdraw_all(partly));
  EXPECT_EQ(q.size(), 3u);
  const std::vector<OpId> unwritten{op(1), op(3), op(9)};
  EXPECT_TRUE(q.withdraw_all(unwritten)) << "an id already gone does not stop it";
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.contains(op(2)));
}

TEST(OutboxQueue, BeginWriteRefusesStaleCopies) {
  Queue q;
  q.insert(op(1), whois("a"));
  q.insert(op(2), whois("b"));
  q.insert(op(3), whois("c"));
  q.take_batch();
  q.ack(op(1));
  q.insert(op(2), whois("b2"));  // replaced after the batch was taken
  EXPECT_FALSE(q.begin_write(op(1)));
  EXPECT_FALSE(q.begin_write(op(2)));
  EXPECT_TRUE(q.begin_write(op(3)));
  q.reset_in_flight();
  EXPECT_FALSE(q.begin_write(op(3))) << "reset since the batch: the next pass sends it";
}

// ---- the drop notice ---------------------------------------------------------

template <std::size_t... I>
std::vector<std::size_t> message_kinds(std::index_sequence<I...>) {
  std::vector<std::size_t> out;
  auto check = [&](auto idx) {
    ClientMsg m;
    m.value.template emplace<decltype(idx)::value>();
    if (carries_message(m)) out.push_back(decltype(idx)::value);
  };
  (check(std::integral_constant<std::size_t, I>{}), ...);
  return out;
}

// What the user sent: board posts and replies, sealed direct messages and
// invitations, room casts, lobby lines and sealed files.
TEST(OutboxNotice, MessageKinds) {
  constexpr auto n = std::variant_size_v<ClientMsg::variant_type>;
  EXPECT_EQ(message_kinds(std::make_index_sequence<n>{}), (std::vector<std::size_t>{5, 6, 18, 19, 22, 24, 25, 29, 36}));
}

TEST(OutboxNotice, CountsDroppedOperationsAndMessages) {
  const Dropped post{client::BbsPost{}};
  const Dropped dm{client::RelayDm{}};
  const Dropped to_device{client::RelayDmToDevice{}};
  const Dropped cast{client::RelayCastToDevice{}};
  const Dropped w{whois("a")};
  const Dropped id{identify("t")};
  const std::string head = "the relay backlog hit its limit; ";
  struct Case {
    std::vector<Dropped> dropped;
    std::string text;
  } cases[] = {
      {{w}, head + "1 queued operation(s) were dropped \xE2\x80\x94 none of them were messages"},
      {{post}, head + "1 queued operation(s) were dropped \xE2\x80\x94 1 of them was a message that will never arrive"},
      {{dm, w, to_device},
       head + "3 queued operation(s) were dropped \xE2\x80\x94 2 of them were messages that will never arrive"},
      {{cast, id, w, post, dm},
       head + "5 queued operation(s) were dropped \xE2\x80\x94 3 of them were messages that will never arrive"},
  };
  for (const auto& c : cases) EXPECT_EQ(overflow_notice(c.dropped), c.text);
  EXPECT_EQ(overflow_notice({}), std::nullopt);
  EXPECT_EQ(overflow_notice_code, "outbox_overflow");
}

// ---- the drain task --------------------------------------------------------

// What a stand-in sink saw; outlives the sink, which the write half owns.
struct SinkLog {
  std::vector<Bytes> frames;
  int pings = 0;
  int ok_before_fail = -1;  // successes left before one failure; -1: none
  bool dropped = false;
};

class FakeSink : public RelaySink {
 public:
  explicit FakeSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  ~FakeSink() override { log_->dropped = true; }
  rt::Task<Status> send_binary(Bytes frame) override {
    if (fails()) co_return tosk_protocol::fail("io", "broken pipe");
    log_->frames.push_back(std::move(frame));
    co_return Status{};
  }
  rt::Task<Status> send_ping() override {
    if (fails()) co_return tosk_protocol::fail("io", "broken pipe");
    ++log_->pings;
    co_return Status{};
  }

 private:
  bool fails() {
    if (log_->ok_before_fail < 0) return false;
    return log_->ok_before_fail-- == 0;
  }
  std::shared_ptr<SinkLog> log_;
};

ClientEnvelope unframe(const Bytes& frame) {
  auto payload = tosk_protocol::compress::unframe(frame);
  EXPECT_TRUE(payload.has_value());
  auto env = tosk_protocol::decode<ClientEnvelope>(*payload);
  EXPECT_TRUE(env.has_value());
  return *env;
}

std::vector<std::uint64_t> sent_ids(const SinkLog& log) {
  std::vector<std::uint64_t> out;
  for (const auto& f : log.frames) out.push_back(unframe(f).op.value_or(OpId{}).value);
  return out;
}

// The link state as the drain reads it.
rt::Task<bool> read_flag(std::shared_ptr<bool> flag) { co_return *flag; }
LinkCheck link_check(std::shared_ptr<bool> flag) {
  return [flag] { return read_flag(flag); };
}

// An io_context that runs one awaitable at a time to completion, so the
// test bodies stay plain code. Each step fails after 5 s.
class Loop {
 public:
  rt::Executor ex() { return io_.get_executor(); }

  template <class T>
  T wait(rt::Task<T> task) {
    std::optional<T> out;
    bool done = false;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
      done = true;
    });
    spin([&] { return done; });
    EXPECT_TRUE(done) << "did not finish before the deadline";
    return done ? std::move(*out) : T{};
  }
  void wait(rt::Task<void> task) {
    bool done = false;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    spin([&] { return done; });
    EXPECT_TRUE(done) << "did not finish before the deadline";
  }
  // Runs handlers until `until()` holds or 5 s pass.
  template <class P>
  void spin(P until) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(10ms);
    }
  }

 private:
  boost::asio::io_context io_;
};

// An outbox and a write half with a stand-in sink installed.
struct Link {
  Loop loop;
  std::shared_ptr<RelayOutbox> outbox = RelayOutbox::create(loop.ex());
  std::shared_ptr<RelayTx> tx = RelayTx::disconnected(loop.ex());
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::shared_ptr<bool> connected = std::make_shared<bool>(true);
  LinkCheck check = link_check(connected);

  explicit Link(bool install = true) {
    if (install) loop.wait(tx->replace(std::make_unique<FakeSink>(log)));
  }
  void enqueue(std::uint64_t id, ClientMsg msg) {
    EXPECT_TRUE(loop.wait(outbox->enqueue(op(id), std::move(msg))).empty());
  }
  void drain() { loop.wait(outbox->drain_once(*tx, check)); }
};

TEST(OutboxDrain, WritesOnlyWhileConnectedInOrderWithOpIds) {
  Link link;
  *link.connected = false;
  link.enqueue(7, whois("a"));
  link.enqueue(3, identify("tok"));
  link.drain();
  EXPECT_TRUE(link.log->frames.empty()) << "nothing written while not connected";

  *link.connected = true;
  link.drain();
  EXPECT_EQ(sent_ids(*link.log), (std::vector<std::uint64_t>{7, 3}));
  ASSERT_EQ(link.log->frames.size(), 2u);
  EXPECT_EQ(unframe(link.log->frames[1]).msg, identify("tok"));
  EXPECT_EQ(link.log->frames[0], *RelayTx::frame_envelope(op(7), whois("a")));

  link.drain();
  EXPECT_EQ(link.log->frames.size(), 2u) << "in flight entries wait for their ack";
  EXPECT_EQ(link.loop.wait(link.outbox->pending_count()), 2u);

  // A reconnect re-arms everything unacknowledged, once, in order.
  link.loop.wait(link.outbox->ack(op(7)));
  link.enqueue(9, whois("b"));
  link.loop.wait(link.outbox->reset_in_flight());
  link.drain();
  EXPECT_EQ(sent_ids(*link.log), (std::vector<std::uint64_t>{7, 3, 3, 9}));
}

TEST(OutboxDrain, FailureMidBatchLeavesEverythingForTheNextPass) {
  Link link;
  link.enqueue(1, whois("a"));
  link.drain();  // 1 sent, in flight
  for (std::uint64_t i = 2; i <= 5; ++i) link.enqueue(i, whois("n"));
  link.log->frames.clear();
  {
    LogCapture logs;
    link.log->ok_before_fail = 1;  // 2 goes out, 3 fails, 4 and 5 are not tried
    link.drain();
    EXPECT_EQ(sent_ids(*link.log), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(logs.count("outbox send failed: ws send: broken pipe"), 1u);
  }

  // Every unacknowledged entry, 1 from the earlier pass included, goes
  // again in order under the same ids.
  link.log->frames.clear();
  link.drain();
  EXPECT_EQ(sent_ids(*link.log), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(OutboxDrain, NoWriteHalfYetIsLoggedAndKept) {
  Link link(false);
  link.enqueue(1, whois("a"));
  LogCapture logs;
  link.drain();
  EXPECT_EQ(logs.count("outbox send failed: relay not connected \xE2\x80\x94 the daemon is serving locally and "
                       "retrying in the background"),
            1u);
  EXPECT_EQ(link.loop.wait(link.outbox->pending_count()), 1u);
  EXPECT_FALSE(link.loop.wait(link.outbox->withdraw(op(1)))) << "a write was attempted";
}

TEST(OutboxDrain, WithdrawnBeforeThePassIsNeverWritten) {
  Link link;
  link.enqueue(1, whois("a"));
  link.enqueue(2, whois("b"));
  EXPECT_TRUE(link.loop.wait(link.outbox->withdraw(op(1))));
  link.drain();
  EXPECT_EQ(sent_ids(*link.log), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(link.loop.wait(link.outbox->withdraw(op(2))));
  EXPECT_EQ(link.loop.wait(link.outbox->discard_identifies()), 0u);
}

TEST(OutboxDrain, RunWakesOnEnqueue) {
  Link link;
  boost::asio::co_spawn(link.loop.ex(), RelayOutbox::run(link.outbox, link.tx, link.check), boost::asio::detached);
  const OpId first = link.outbox->next_op_id();
  link.enqueue(first.value, whois("a"));
  EXPECT_TRUE(link.loop.wait(link.outbox->enqueue_auto(whois("b"))).empty());
  link.loop.spin([&] { return link.log->frames.size() >= 2; });
  EXPECT_EQ(sent_ids(*link.log), (std::vector<std::uint64_t>{first.value, first.value + 1}));
  link.loop.wait(link.outbox->enqueue_auto(whois("c")));
  link.loop.spin([&] { return link.log->frames.size() >= 3; });
  EXPECT_EQ(link.log->frames.size(), 3u);
}

// Producers on several threads while the drain task runs: every operation
// goes out exactly once.
struct Tally {
  std::mutex mu;
  std::vector<std::uint64_t> ids;
  std::size_t target = 0;
  std::promise<void> reached;
};

class CountingSink : public RelaySink {
 public:
  explicit CountingSink(std::shared_ptr<Tally> t) : t_(std::move(t)) {}
  rt::Task<Status> send_binary(Bytes frame) override {
    const auto id = unframe(frame).op.value_or(OpId{}).value;
    std::lock_guard lock(t_->mu);
    t_->ids.push_back(id);
    if (t_->ids.size() == t_->target) t_->reached.set_value();
    co_return Status{};
  }
  rt::Task<Status> send_ping() override { co_return Status{}; }

 private:
  std::shared_ptr<Tally> t_;
};

rt::Task<void> produce(std::shared_ptr<RelayOutbox> outbox, int count) {
  for (int i = 0; i < count; ++i) co_await outbox->enqueue_auto(whois("n"));
}

TEST(OutboxDrain, ConcurrentProducersEachSentOnce) {
  constexpr int producers = 4, per_producer = 200;
  auto tally = std::make_shared<Tally>();
  tally->target = producers * per_producer;
  auto reached = tally->reached.get_future();

  boost::asio::thread_pool pool(4);
  auto outbox = RelayOutbox::create(pool.get_executor());
  auto tx = RelayTx::disconnected(pool.get_executor());
  std::promise<void> installed;
  boost::asio::co_spawn(pool, tx->replace(std::make_unique<CountingSink>(tally)),
                        [&](std::exception_ptr) { installed.set_value(); });
  installed.get_future().wait();
  boost::asio::co_spawn(pool, RelayOutbox::run(outbox, tx, link_check(std::make_shared<bool>(true))),
                        boost::asio::detached);
  for (int p = 0; p < producers; ++p) boost::asio::co_spawn(pool, produce(outbox, per_producer), boost::asio::detached);

  EXPECT_EQ(reached.wait_for(10s), std::future_status::ready);
  pool.stop();  // the drain task never ends by itself
  pool.join();
  std::lock_guard lock(tally->mu);
  const std::set<std::uint64_t> unique(tally->ids.begin(), tally->ids.end());
  EXPECT_EQ(tally->ids.size(), tally->target);
  EXPECT_EQ(unique.size(), tally->ids.size());
}

TEST(OutboxIds, StartAtRandomAndCountUp) {
  boost::asio::io_context io;
  auto a = RelayOutbox::create(io.get_executor());
  auto b = RelayOutbox::create(io.get_executor());
  const OpId a0 = a->next_op_id();
  EXPECT_EQ(a->next_op_id().value, a0.value + 1);
  EXPECT_NE(a0.value, b->next_op_id().value) << "two starts give two random values";
}

// ---- the write half ----------------------------------------------------------

TEST(RelayTx, PingsAndReplacement) {
  Loop loop;
  auto tx = RelayTx::disconnected(loop.ex());
  auto none = loop.wait(tx->send_ping());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "relay not connected");

  auto first = std::make_shared<SinkLog>();
  loop.wait(tx->replace(std::make_unique<FakeSink>(first)));
  EXPECT_TRUE(loop.wait(tx->send_ping()));
  EXPECT_EQ(first->pings, 1);
  first->ok_before_fail = 0;
  auto failed = loop.wait(tx->send_ping());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ws ping: broken pipe");

  auto second = std::make_shared<SinkLog>();
  loop.wait(tx->replace(std::make_unique<FakeSink>(second)));
  EXPECT_TRUE(first->dropped) << "the previous write half is dropped";
  EXPECT_TRUE(loop.wait(tx->send_envelope(op(1), whois("a"))));
  EXPECT_EQ(second->frames.size(), 1u);
  EXPECT_TRUE(first->frames.empty());
}

}  // namespace
}  // namespace tosk_daemon::outbox
