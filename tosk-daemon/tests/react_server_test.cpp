// The relay message reducer's sign-in, lookup and result rows, and what the
// applier does with their effects.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>

#include "react_values.h"
#include "relay_capture.h"
#include "relay_fakes.h"
#include "state_fixture.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/server.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/testing/keys.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::react {
namespace {

using namespace std::chrono_literals;
using namespace effect;
using state::DaemonState;
using state::testing::StateFixture;
using tosk_protocol::PeerKey;
using tosk_protocol::ProtocolError;
using tosk_protocol::ProtocolErrorCode;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
using tosk_protocol::signaling::ServerMsg;
using tosk_protocol::wire::WireEvent;
namespace client = tosk_protocol::signaling::client;
namespace server = tosk_protocol::signaling::server;
namespace auth_status = state::types::auth_status;

using tosk_protocol::testing::key_of;
using tosk_protocol::testing::nick_of;
using tosk_test::react_values::notice_of;

// Each of these four relay messages reduces to an empty effect list. reduce_relay gives every call
// a fresh RepeatedFaults, so no call's rate limit can hide another's output.
TEST(ReactServer, QuietKindsYieldNothing) {
  for (ServerMsg m : {ServerMsg(server::Pong{}), ServerMsg(server::RendezvousOk{}),
                      ServerMsg(server::SignalRecv{}), ServerMsg(server::RelayFileStored{})}) {
    EXPECT_TRUE(tosk_test::react_values::reduce_relay(std::move(m), 0).empty());
  }
}

// LogCapture collects log lines while it lives. The stored-file receipt yields no effect, only one
// debug line that prints the variant with every field set below.
TEST(ReactServer, AStoredFileReceiptIsLoggedAsUnhandled) {
  tosk_test::LogCapture logs;
  server::RelayFileStored m;
  m.to = nick_of("bob");
  m.id = 42;
  m.queued = 3;
  EXPECT_TRUE(tosk_test::react_values::reduce_relay(ServerMsg(std::move(m)), 0).empty());
  // The expected text embeds the values set above ("bob", 42, 3), so changing any of them means
  // changing this string. logs.all() prints everything captured when the count is off.
  EXPECT_EQ(logs.count("[DEBUG] unhandled new ServerMsg variant, other=RelayFileStored { to: \"bob\", id: 42, "
                       "queued: 3 }"),
            1)
      << logs.all();
}

// A result without an error gives exactly one OpSucceeded. A result with an error gives OpFailed
// at index 0, then a PublishRelayed of the same error as a plain-relay event with an empty sender
// at index 1.
TEST(ReactServer, OpResultSucceedsOrFailsBeforeThePublishedError) {
  auto ok = tosk_test::react_values::reduce_relay(ServerMsg(server::OpResult{OpId{7}, std::nullopt}), 0);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(std::get<fx::OpSucceeded>(ok[0]).op_id, OpId{7});

  const ProtocolError err{ProtocolErrorCode::RateLimited, "slow down"};
  auto failed = tosk_test::react_values::reduce_relay(ServerMsg(server::OpResult{OpId{8}, err}), 0);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(std::get<fx::OpFailed>(failed[0]).error, err);
  auto& pub = std::get<fx::PublishRelayed>(failed[1]);
  EXPECT_EQ(pub.event, WireEvent(WireEvent::Error{err}));
  EXPECT_EQ(pub.transport, tosk_protocol::TransportKind::relay_plain);
  EXPECT_TRUE(pub.from.empty());
}

// Every bare error is first published. MailboxFull then adds DmMailboxFailed with the code spelled
// "mailbox_full". NickClaim and NoNick add AuthRejected carrying the error text. Full adds
// nothing, so its list has one entry.
TEST(ReactServer, BareErrorsActOnlyForMailboxAndSignIn) {
  struct Case {
    ProtocolErrorCode code;
    std::size_t want_size;
  };
  for (const Case c : {Case{ProtocolErrorCode::MailboxFull, 2}, Case{ProtocolErrorCode::NickClaim, 2},
                       Case{ProtocolErrorCode::NoNick, 2}, Case{ProtocolErrorCode::Full, 1}}) {
    const ProtocolError err{c.code, "why"};
    auto fx = tosk_test::react_values::reduce_relay(ServerMsg(server::Error{err}), 0);
    ASSERT_EQ(fx.size(), c.want_size);
    EXPECT_TRUE(std::holds_alternative<fx::PublishRelayed>(fx[0]));
    // The branch picks the second-effect check by code: MailboxFull maps to a command error, and
    // any other two-effect case is a sign-in rejection.
    if (c.code == ProtocolErrorCode::MailboxFull) {
      EXPECT_EQ(std::get<fx::DmMailboxFailed>(fx[1]).error, cmd::CmdErr("mailbox_full", "why"));
    } else if (c.want_size == 2) {
      EXPECT_EQ(std::get<fx::AuthRejected>(fx[1]).message, "why");
    }
  }
}

// A nick result puts its notice first ("nick_ok: " or "nick_err: " plus the relay's message), then
// NickAccepted or NickIdentifyFailed. A HelloAck yields only its own effect, with no notice.
TEST(ReactServer, NickResultPublishesItsNoticeFirst) {
  auto ok = tosk_test::react_values::reduce_relay(ServerMsg(server::NickResult{true, "signed in as alice", nick_of("alice")}), 0);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(notice_of(ok[0]), "nick_ok: signed in as alice");
  EXPECT_EQ(std::get<fx::NickAccepted>(ok[1]).nick, "alice");

  auto bad = tosk_test::react_values::reduce_relay(ServerMsg(server::NickResult{false, "unknown token", std::nullopt}), 0);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(notice_of(bad[0]), "nick_err: unknown token");
  EXPECT_EQ(std::get<fx::NickIdentifyFailed>(bad[1]).message, "unknown token");

  auto hello = tosk_test::react_values::reduce_relay(ServerMsg(server::HelloAck{nick_of("alice")}), 0);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(std::get<fx::HelloAck>(hello[0]).nick, "alice");
}

// A solicited lookup with no device keys and no peer key yields only the delivery and the notice.
// LastSeenNever becomes 0, and a missing key reads "no live session key".
TEST(ReactServer, WhoisDeliversMarksTheFirstDeviceSeenAndNotices) {
  server::WhoisResult never;
  never.solicited = OpId{3};
  never.nick = nick_of("bob");
  never.last_seen = tosk_protocol::LastSeen(tosk_protocol::LastSeenNever{});
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(never), 1000);
  ASSERT_EQ(fx.size(), 2u);
  auto& d = std::get<fx::DeliverWhois>(fx[0]);
  EXPECT_EQ(d.op_id, OpId{3});
  EXPECT_EQ(d.last_seen, 0);
  EXPECT_EQ(notice_of(fx[1]), "whois: bob: offline (last seen 0) key (no live session key)");

  server::WhoisResult seen;
  seen.nick = nick_of("bob");
  seen.online = true;
  seen.last_seen = tosk_protocol::LastSeen(tosk_protocol::LastSeenAt{42});
  seen.peer_key = key_of(1);
  seen.device_keys = {key_of(2), key_of(1)};
  // Unsolicited, so there is no delivery. NotePeerSeen is made for the first listed device (key 2,
  // not the peer key 1), then all devices in the relay's order, then the notice.
  auto pushed = tosk_test::react_values::reduce_relay(ServerMsg(seen), 1000);
  ASSERT_EQ(pushed.size(), 3u);  // not solicited: no delivery
  EXPECT_EQ(std::get<fx::NotePeerSeen>(pushed[0]).key, key_of(2));
  // seen_ms is the reduce call's clock (1000), not the relay's reported last seen (42).
  EXPECT_EQ(std::get<fx::NotePeerSeen>(pushed[0]).seen_ms, 1000);
  EXPECT_EQ(std::get<fx::NotePeerDevices>(pushed[1]).keys, (std::vector<PeerKey>{key_of(2), key_of(1)}));
  EXPECT_FALSE(std::get<fx::NotePeerDevices>(pushed[1]).solicited);
  EXPECT_EQ(notice_of(pushed[2]), "whois: bob: online (last seen 42) key " + key_of(1).to_hex());

  // Asked for, the devices are noted before the waiter wakes and looks them up.
  server::WhoisResult answered = seen;
  // The same answer tied to op 4 grows to four effects: seen, devices (now carrying op 4),
  // delivery, notice.
  answered.solicited = OpId{4};
  auto asked = tosk_test::react_values::reduce_relay(ServerMsg(answered), 1000);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(std::get<fx::NotePeerDevices>(asked[1]).solicited, OpId{4});
  EXPECT_EQ(std::get<fx::DeliverWhois>(asked[2]).op_id, OpId{4});

  // A relay may list any number of devices: the first sixteen are read.
  server::WhoisResult many = answered;
  many.device_keys.clear();
  // 20000 keys are far past the cap: the reducer copies only the first max_listed_devices, however
  // many are sent.
  for (std::uint32_t i = 0; i < 20000; ++i) many.device_keys.push_back(tosk_protocol::testing::numbered_key(i));
  auto capped = tosk_test::react_values::reduce_relay(ServerMsg(many), 1000);
  ASSERT_EQ(capped.size(), 4u);
  const auto& noted = std::get<fx::NotePeerDevices>(capped[1]).keys;
  ASSERT_EQ(noted.size(), max_listed_devices);
  // The noted list is a prefix of the relay's list: its last entry is the one at index
  // max_listed_devices - 1. The delivery carries that same capped list.
  EXPECT_EQ(noted.back(), many.device_keys[max_listed_devices - 1]);
  EXPECT_EQ(std::get<fx::DeliverWhois>(capped[2]).device_keys, noted);

  // With no device list but a peer key, the devices noted fall back to just that peer key (key 1).
  // The clock value 5 changes no count.
  server::WhoisResult key_only = seen;
  key_only.device_keys.clear();
  auto only = tosk_test::react_values::reduce_relay(ServerMsg(key_only), 5);
  ASSERT_EQ(only.size(), 3u);
  EXPECT_EQ(std::get<fx::NotePeerDevices>(only[1]).keys, std::vector<PeerKey>{key_of(1)});
}

using ApplyTest = StateFixture;

// Posting to the current executor and awaiting the result lets every other ready task on that
// executor run before this one resumes. The polling loops here rely on that to make progress.
rt::Task<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Waits for the one operation in flight, then applies what the reducer
// makes of `reply(op)`.
template <class F>
rt::Task<void> answer_first_op(std::shared_ptr<DaemonState> st, F reply) {
  while (st->pending_ops.size() == 0 || co_await st->outbox->pending_count() == 0) co_await yield_once();
  // The loop above ends only once the roundtrip has both registered its waiter and queued its
  // message, so the front id is the operation to answer.
  const OpId op{st->pending_ops.ids().front()};
  auto effects = tosk_test::react_values::reduce_relay(reply(op), 0);
  co_await apply(st, std::move(effects));
}

TEST_F(ApplyTest, ARelayFailureReachesTheWaiterWithTheRelaysCode) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto failing = [](OpId op) {
      return ServerMsg(server::OpResult{op, ProtocolError{ProtocolErrorCode::RateLimited, "slow down"}});
    };
    // The answerer is spawned before the roundtrip starts and polls with yield_once until the
    // request exists. It then applies the relay's failure to that op.
    boost::asio::co_spawn(ex, answer_first_op(s, failing), boost::asio::detached);
    ClientMsg ask(client::Whois{"bob"});
    // The 2s limit only bounds the wait: the answerer replies as soon as the request is queued.
    auto r = co_await s->roundtrip<state::types::WhoisOpReply>(std::move(ask), 2s, "Whois");
    TOSK_CO_ASSERT(!r);
    // The relay's RateLimited code reaches the waiter as the command error code "rate_limited",
    // with the relay's text unchanged.
    EXPECT_EQ(r.error(), cmd::CmdErr("rate_limited", "slow down"));
    while (co_await s->outbox->pending_count() != 0) co_await yield_once();
  });
}

TEST_F(ApplyTest, AWhoisReplyAnswersItsWaiter) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto reply = [](OpId op) {
      server::WhoisResult w;
      w.solicited = op;
      w.nick = nick_of("bob");
      w.online = true;
      w.peer_key = key_of(9);
      w.device_keys = {key_of(9)};
      return ServerMsg(std::move(w));
    };
    boost::asio::co_spawn(ex, answer_first_op(s, reply), boost::asio::detached);
    ClientMsg ask(client::Whois{"bob"});
    auto r = co_await s->roundtrip<state::types::WhoisOpReply>(std::move(ask), 2s, "Whois");
    TOSK_CO_ASSERT(r);
    EXPECT_TRUE(r->online);
    EXPECT_EQ(r->peer_key, key_of(9));
    // Applying the answer also recorded the first device key as seen, through NotePeerSeen.
    EXPECT_TRUE(s->last_seen.contains(key_of(9)));
  });
}

// The op is queued with enqueue and no waiter is registered. Applying its solicited answer must
// still clear the queued message, or it would stay pending.
TEST_F(ApplyTest, AWhoisNobodyWaitsForIsStillAcknowledged) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    ClientMsg ask(client::Whois{"bob"});
    const OpId op = co_await s->enqueue(std::move(ask));
    server::WhoisResult w;
    w.solicited = op;
    w.nick = nick_of("bob");
    auto effects = tosk_test::react_values::reduce_relay(ServerMsg(std::move(w)), 0);
    co_await apply(s, std::move(effects));
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
  });
}

TEST_F(ApplyTest, ARefusedSignInFailsTheStatus) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    // begin puts the sign-in in progress, so the NickClaim rejection below has a status to fail.
    s->auth.begin();
    auto effects = tosk_test::react_values::reduce_relay(ServerMsg(server::Error{ProtocolError{ProtocolErrorCode::NickClaim, "taken"}}), 0);
    co_await apply(s, std::move(effects));
  });
  EXPECT_EQ(s->auth.status(), state::types::AuthStatus(auth_status::Failed{"taken"}));
}

TEST_F(ApplyTest, OnlyTheAnswerToTheLatestIdentifyRegistersTheDevice) {
  struct Case {
    int outstanding;
    bool registers;
  };
  // Outstanding identifies: 0 means an unrequested answer, 1 means the answer to the only
  // identify, and 2 means an earlier identify is being answered. Only the middle case writes
  // frames.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}}) {
    auto s = make_state();
    std::vector<tosk_protocol::Bytes> frames;
    run([&](rt::Executor) -> rt::Task<void> {
      for (int i = 0; i < c.outstanding; ++i) s->auth.note_identify_sent();
      auto effects = tosk_test::react_values::reduce_relay(ServerMsg(server::NickResult{true, "signed in as alice", nick_of("alice")}), 0);
      co_await apply(s, std::move(effects));
      frames = co_await tosk_test::drain_written(s);
    });
    // The nick is stored as "alice" in every case, including those that register nothing.
    EXPECT_EQ(s->cfg().nick, "alice");
    // Each answer consumes one outstanding identify, never going below zero: 0→0, 1→0, 2→1.
    EXPECT_EQ(s->auth.outstanding(), static_cast<std::uint64_t>(std::max(c.outstanding - 1, 0)));
    if (!c.registers) {
      EXPECT_TRUE(frames.empty()) << c.outstanding;
      continue;
    }
    // Registration writes two frames in order: Hello with the nick and our peer key, then SignKey
    // with our signing public key. Each frame is unframed, then decoded as a ClientEnvelope.
    ASSERT_EQ(frames.size(), 2u);
    auto hello = tosk_protocol::compress::unframe(frames[0]);
    auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*hello);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->msg, ClientMsg(client::Hello{"alice", s->our_peer_key()}));
    auto sign = tosk_protocol::compress::unframe(frames[1]);
    auto env2 = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*sign);
    ASSERT_TRUE(env2);
    EXPECT_EQ(env2->msg, ClientMsg(client::SignKey{s->our_signing_pubkey()}));
  }
}

TEST_F(ApplyTest, ANickFailureCountsOnlyForTheLatestIdentify) {
  struct Case {
    int outstanding;
    bool fails;
  };
  // A refusal fails the status with 0 or 1 outstanding identifies. With 3, older identifies are
  // still unanswered, so the status stays InProgress.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{3, false}}) {
    auto s = make_state();
    run([&](rt::Executor) -> rt::Task<void> {
      s->auth.begin();
      for (int i = 0; i < c.outstanding; ++i) s->auth.note_identify_sent();
      auto effects = tosk_test::react_values::reduce_relay(ServerMsg(server::NickResult{false, "unknown token", std::nullopt}), 0);
      co_await apply(s, std::move(effects));
    });
    const state::types::AuthStatus want =
        c.fails ? state::types::AuthStatus(auth_status::Failed{"unknown token"})
                : state::types::AuthStatus(auth_status::InProgress{});
    EXPECT_EQ(s->auth.status(), want) << c.outstanding;
  }
}

TEST_F(ApplyTest, HelloAckSignsInAndPublishesAPrekeyBundle) {
  auto s = make_state();
  std::vector<tosk_protocol::Bytes> frames;
  // The ack only counts when a hello was noted as sent.
  s->auth.note_hello_sent();
  run([&](rt::Executor) -> rt::Task<void> {
    auto effects = tosk_test::react_values::reduce_relay(ServerMsg(server::HelloAck{nick_of("alice")}), 0);
    co_await apply(s, std::move(effects));
    while (co_await s->outbox->pending_count() == 0) co_await yield_once();
    // The bundle is queued after apply returns, from the blocking pool, hence the wait above for
    // the outbox to fill before draining.
    frames = co_await tosk_test::drain_written(s);
  });
  EXPECT_EQ(s->auth.status(), state::types::AuthStatus(auth_status::Authenticated{"alice"}));
  ASSERT_EQ(frames.size(), 1u);
  auto payload = tosk_protocol::compress::unframe(frames[0]);
  auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
  ASSERT_TRUE(env);
  auto* bundle = env->msg.template get_if<client::PrekeyBundleMsg>();
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->value.device_key, s->our_peer_key());
  // The bundle offers our own device key and 100 one-time keys.
  EXPECT_EQ(bundle->value.one_time.size(), 100u);
}

// The bundle is minted on the blocking pool, which outlives the daemon's
// runtime. The job holds the vault, never the daemon state: a state dropped
// with its runtime while the job still waits goes then, and is never
// destroyed later on a pool thread, after the services its channels belong
// to are gone.
TEST(HelloMint, AJobOnTheBlockingPoolHoldsNoDaemonState) {
  tosk_config::testing::TempHome home;
  // The io_context is held through a pointer so it can be destroyed mid-test, before the pool is
  // released. The broadcast channel holds 16 events.
  auto io = std::make_unique<boost::asio::io_context>();
  auto id = std::make_shared<const tosk_platform::identity::PeerIdentity>(tosk_platform::identity::ephemeral());
  auto s = DaemonState::create(io->get_executor(), {}, std::move(id),
                               std::make_shared<rt::Broadcast<WireEvent>>(16), home.env());
  // The weak pointer observes whether anything still owns the state after the strong one is
  // dropped.
  const std::weak_ptr<DaemonState> weak = s;

  // More jobs than the pool has threads, each held until released: the
  // mint queues behind them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::io_context holders;
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(holders, rt::run_blocking([released] { released.wait(); }), boost::asio::detached);
  }
  // poll runs each co_spawn's first step without blocking, so all 16 holders are submitted before
  // the mint is queued behind them.
  holders.poll();

  s->auth.note_hello_sent();
  auto effects = tosk_test::react_values::reduce_relay(ServerMsg(server::HelloAck{nick_of("alice")}), 0);
  boost::asio::co_spawn(*io, apply(s, std::move(effects)), boost::asio::detached);
  // 500ms lets apply run far enough to queue the mint, which cannot start while the holders block
  // the pool.
  io->run_for(500ms);
  s.reset();
  io.reset();
  // Both the state and its runtime are gone here while the mint still waits. If the job held the
  // state, the weak pointer would still be alive.
  EXPECT_TRUE(weak.expired()) << "the job waiting on the pool holds the daemon state";

  // Releasing lets the holders, and then the queued mint, finish before the test's locals are
  // destroyed.
  release.set_value();
  holders.run_for(5s);
}

// A relay that repeats the acknowledgement: only the one answering our
// hello counts. Every sign-in publishes a bundle (the relay may have lost
// the last one) of fresh keys, minted beside the ones kept for mail sealed
// to the last bundle.
TEST_F(ApplyTest, OnlyAnAnsweredHelloPublishesAndEachPublishesFreshKeys) {
  auto s = make_state();
  struct Step {
    bool hello_sent;
    std::size_t want_frames;
    std::size_t want_pool;
  };
  const Step steps[] = {
      {false, 0, 0},    // nobody said hello: nothing happens
      {true, 1, 100},   // the sign-in: one bundle of 100
      {false, 0, 100},  // repeated: nothing
      {true, 1, 200},   // a new sign-in: 100 more, none of them offered before
  };
  // Each published bundle's one-time keys, in step order, are compared at the end.
  std::vector<std::vector<tosk_protocol::PeerKey>> published;
  for (const auto& step : steps) {
    if (step.hello_sent) s->auth.note_hello_sent();
    std::vector<tosk_protocol::Bytes> frames;
    run([&](rt::Executor) -> rt::Task<void> {
      auto effects = tosk_test::react_values::reduce_relay(ServerMsg(server::HelloAck{nick_of("alice")}), 0);
      co_await apply(s, std::move(effects));
      // The bundle is minted on the blocking pool and queued by a task of
      // its own: let them run (the last bundle may still await its answer).
      if (step.want_frames == 0) {
        // When no frame is expected, 200 yields give a wrongly queued bundle time to appear.
        // Otherwise the drain loop below would stop after a single pass.
        for (int i = 0; i < 200; ++i) co_await yield_once();
      }
      // drain_written swaps in a recording sink and drains once. The loop repeats until the bundle
      // minted on the pool has been queued and written.
      do {
        for (auto& f : co_await tosk_test::drain_written(s)) frames.push_back(std::move(f));
        if (frames.size() < step.want_frames) co_await yield_once();
      } while (frames.size() < step.want_frames);
    });
    EXPECT_EQ(frames.size(), step.want_frames) << step.hello_sent;
    // The pool grows 0, 100, 100, 200: a new sign-in adds keys beside the earlier ones and does
    // not replace them.
    EXPECT_EQ(s->prekeys->one_time_count(), step.want_pool) << step.hello_sent;
    for (const auto& f : frames) {
      auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*tosk_protocol::compress::unframe(f));
      ASSERT_TRUE(env);
      const auto* bundle = env->msg.template get_if<client::PrekeyBundleMsg>();
      ASSERT_NE(bundle, nullptr);
      published.push_back(bundle->value.one_time);
    }
  }
  // Only the two answered hellos published anything. None of the second bundle's 100 keys appears
  // in the first.
  ASSERT_EQ(published.size(), 2u);
  ASSERT_EQ(published[1].size(), 100u);
  for (const auto& k : published[1]) {
    EXPECT_EQ(std::count(published[0].begin(), published[0].end(), k), 0) << "offered twice";
  }
  EXPECT_EQ(s->auth.status(), state::types::AuthStatus(auth_status::Authenticated{"alice"}));
}

// A device list counts as asked only when it answers a whois of ours still
// waiting; any other is kept for a contact only: a relay could otherwise
// fill the key maps at will, or vouch for a stranger's key by naming an
// op id of its own.
TEST_F(ApplyTest, OnlyAnAnswerToAWhoisOfOursStillWaitingCountsAsAsked) {
  auto s = make_state();
  // carol is a known contact. Op 21 waits for a whois and op 22 for a rendezvous-peers reply;
  // their senders are default-constructed.
  s->contacts.insert("carol", tosk_config::contacts::Contact{});
  s->pending_ops.insert<state::types::WhoisOpReply>(21, rt::Oneshot<state::types::WhoisOpReply>::Sender{});
  s->pending_ops.insert<state::types::RendezvousPeersOpReply>(22,
                                                              rt::Oneshot<state::types::RendezvousPeersOpReply>::Sender{});
  struct Case {
    std::string nick;
    std::optional<OpId> solicited;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"stranger", std::nullopt, false},
      {"carol", std::nullopt, true},  // a contact
      {"dave", OpId{9}, false},       // an op id nobody asked with
      {"erin", OpId{21}, true},       // our whois, still waiting
      {"fred", OpId{22}, false},      // ours, but no whois
  };
  // Each case pre-increments the fill, so every case gets its own key and a key kept earlier
  // cannot satisfy a later check.
  std::uint8_t fill = 0x70;
  for (const auto& c : cases) {
    server::WhoisResult answer;
    answer.nick = nick_of(c.nick);
    answer.solicited = c.solicited;
    answer.last_seen = tosk_protocol::LastSeen(tosk_protocol::LastSeenNever{});
    answer.device_keys = {key_of(++fill)};
    run([&](rt::Executor) -> rt::Task<void> {
      // The devices alone: the deliveries would take the waiting entries.
      auto effects = tosk_test::react_values::reduce_relay(ServerMsg(answer), 1000);
      for (auto& e : effects) {
        if (std::holds_alternative<fx::NotePeerDevices>(e)) co_await apply_effect(s, std::move(e));
      }
    });
    // Only carol (a contact) and erin (answering waiting whois 21) get a key. The stranger, the
    // unknown op 9 and the non-whois op 22 leave the nick unmapped.
    EXPECT_EQ(s->peer_key_for_nick(c.nick), c.kept ? std::optional<PeerKey>(key_of(fill)) : std::nullopt) << c.nick;
  }
}

}  // namespace
}  // namespace tosk_daemon::react
