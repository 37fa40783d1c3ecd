// The applier's effects for replies, lobbies, acknowledgements and small
// stores, against a real daemon state.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "react_values.h"
#include "relay_capture.h"
#include "relay_fakes.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/server.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::react {
namespace {

using namespace std::chrono_literals;
using namespace effect;
using state::testing::StateFixture;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::wire::WireEvent;
namespace client = tosk_protocol::signaling::client;

using ReactApply = StateFixture;

tosk_protocol::Nick nick(std::string_view n) { return *tosk_protocol::Nick::try_new(n); }

// Effects built outside coroutine bodies: g++ 12 cannot keep the array of a
// braced list alive across a suspension point.
template <class... E>
Effects effects_of(E... e) {
  Effects out;
  (out.push_back(Effect(std::move(e))), ...);
  return out;
}

ClientMsg written_msg(const tosk_protocol::Bytes& frame) {
  auto payload = tosk_protocol::compress::unframe(frame);
  auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
  return env->msg;
}

TEST_F(ReactApply, AReplyNobodyWaitsForIsLoggedAndStillAcknowledged) {
  tosk_test::LogCapture logs;
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    // The claim's command gave up: its pending entry is gone, its message queued.
    ClientMsg claim(client::Claim{std::string("build"), 1800});
    const OpId op = co_await s->enqueue(std::move(claim));
    auto late = effects_of(fx::DeliverClaim{std::string("build"), std::nullopt, 5, true, op});
    co_await apply(s, std::move(late));
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
  });
  EXPECT_EQ(logs.count("deliver_claim: no pending op"), 1) << logs.all();
}

TEST_F(ReactApply, AReplyOfAnotherTypeEndsTheWaitAsAborted) {
  tosk_test::LogCapture logs;
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto answer = [](std::shared_ptr<state::DaemonState> s) -> rt::Task<void> {
      while (s->pending_ops.size() == 0) (void)co_await rt::sleep_for(1ms);
      auto reply = effects_of(fx::DeliverBbsPost{OpId{s->pending_ops.ids().front()}, 42});
      co_await apply(s, std::move(reply));
    };
    boost::asio::co_spawn(ex, answer(s), boost::asio::detached);
    ClientMsg claims(client::Claims{});
    std::string label = "ClaimsResult";
    auto got = co_await s->roundtrip<state::types::ClaimsOpReply>(std::move(claims), 2s, std::move(label));
    TOSK_CO_ASSERT(!got);
    EXPECT_EQ(got.error().code, "relay_failed");
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
  });
  EXPECT_EQ(logs.count("deliver_bbs_post: wrong reply type"), 1) << logs.all();
}

TEST_F(ReactApply, AReplyReachesItsWaiter) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto answer = [](std::shared_ptr<state::DaemonState> s) -> rt::Task<void> {
      while (s->pending_ops.size() == 0) (void)co_await rt::sleep_for(1ms);
      auto reply = effects_of(fx::DeliverBbsPost{OpId{s->pending_ops.ids().front()}, 42});
      co_await apply(s, std::move(reply));
    };
    boost::asio::co_spawn(ex, answer(s), boost::asio::detached);
    ClientMsg post(client::BbsPost{std::string("s"), std::string("t")});
    std::string label = "BbsPostOk";
    auto got = co_await s->roundtrip<state::types::BbsPostOpReply>(std::move(post), 2s, std::move(label));
    TOSK_CO_ASSERT(got);
    EXPECT_EQ(got->id, 42);
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
  });
}

// Bob is verified with key 2; carol is a contact with key 3. Only the key a
// message went to ends it: the tunnel's, or the device a relayed copy was
// sealed to, whose answer through the relay also shows it answers relayed
// messages.
TEST_F(ReactApply, APeerAckEndsOnlyTheMessageItNamesFromAKeyItWentTo) {
  using tosk_protocol::testing::key_of;
  auto s = make_state();
  s->contacts.insert("bob", tosk_config::contacts::Contact{.routing_key_hex = key_of(2).to_hex(),
                                                           .verified_key_hex = key_of(2).to_hex()});
  s->contacts.insert("carol", tosk_config::contacts::Contact{.routing_key_hex = key_of(3).to_hex()});
  std::vector<std::shared_ptr<state::OutgoingDm>> sent;
  for (tosk_protocol::TimestampMs ts : {1, 2, 3}) {
    auto m = std::make_shared<state::OutgoingDm>(s->executor, "bob", "text", ts);
    if (ts == 3) {
      // As its driver hands the copy to the relay.
      m->fields.copies.push_back(state::SealedCopy{key_of(2), tosk_protocol::SealedDm{}, true});
      s->acking_devices.note_sent("bob", key_of(2));
    } else {
      m->fields.tunnel_keys.push_back(key_of(2));
    }
    ASSERT_TRUE(s->outgoing.add(m));
    sent.push_back(m);
  }
  std::optional<tosk_test::Published> seen;
  auto acks = effects_of(fx::PeerAck{"bob", 2, std::nullopt, TransportKind::p2p},  // no key: nobody
                         fx::PeerAck{"bob", 2, key_of(4), TransportKind::relay_sealed},  // not bob's verified key
                         fx::PeerAck{"bob", 2, key_of(3), TransportKind::relay_sealed},  // carol's
                         fx::PeerAck{"carol", 2, key_of(3), TransportKind::p2p},  // nothing of carol's waits
                         fx::PeerAck{"bob", 1, key_of(2), TransportKind::p2p},
                         fx::PeerAck{"bob", 3, key_of(2), TransportKind::relay_sealed},
                         fx::PeerAck{"bob", 3, key_of(2), TransportKind::relay_sealed});  // again
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_await apply(s, std::move(acks));
  });
  EXPECT_TRUE(sent[0]->acked.fired() && sent[2]->acked.fired()) << "their drivers hear of it";
  EXPECT_FALSE(sent[1]->acked.fired()) << "only bob's key ends bob's messages";
  std::vector<WireEvent> confirmed;
  for (auto& e : seen->events()) {
    if (e.is<WireEvent::DeliveryConfirmed>()) confirmed.push_back(std::move(e));
  }
  EXPECT_EQ(confirmed, (std::vector<WireEvent>{WireEvent(WireEvent::DeliveryConfirmed{{1, "bob"}}),
                                               WireEvent(WireEvent::DeliveryConfirmed{{3, "bob"}})}))
      << "each once";
  EXPECT_TRUE(s->acking_devices.knows(key_of(2))) << "it answered through the relay";
}

// A daemon that acknowledges over tunnels only never sends an
// acknowledgement through the relay, and anyone may seal one from a key made
// for it. One that comes through the relay teaches that its device
// acknowledges relayed messages only from a device a message went to under
// that nick, whatever it names and whatever carried that message; one over
// a tunnel, from a key that does not speak for the nick, or from a device
// nothing went to under the nick teaches nothing.
TEST_F(ReactApply, AnAcknowledgementThroughTheRelayTeachesOnlyFromADeviceAMessageWentTo) {
  using tosk_protocol::testing::key_of;
  struct Case {
    const char* name;
    fx::PeerAck ack;
    bool learnt;
  };
  const Case cases[] = {
      {"over the tunnel that carried it", fx::PeerAck{"bob", 1, key_of(2), TransportKind::p2p}, false},
      {"through the relay, for what a tunnel carried", fx::PeerAck{"bob", 1, key_of(2), TransportKind::relay_sealed},
       true},
      {"through the relay, naming nothing on its way", fx::PeerAck{"bob", 99, key_of(2), TransportKind::relay_sealed},
       true},
      {"through the relay from a key not bob's", fx::PeerAck{"bob", 1, key_of(4), TransportKind::relay_sealed},
       false},
      {"a stranger's key nothing went to", fx::PeerAck{"mallory", 1, key_of(5), TransportKind::relay_sealed}, false},
      {"carol's device, in dave's name", fx::PeerAck{"dave", 1, key_of(6), TransportKind::relay_sealed}, false},
      {"carol's device, in her name", fx::PeerAck{"carol", 1, key_of(6), TransportKind::relay_sealed}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_state();
    s->contacts.insert("bob", tosk_config::contacts::Contact{.routing_key_hex = key_of(2).to_hex(),
                                                             .verified_key_hex = key_of(2).to_hex()});
    auto m = std::make_shared<state::OutgoingDm>(s->executor, "bob", "text", 1);
    m->fields.tunnel_keys.push_back(key_of(2));
    ASSERT_TRUE(s->outgoing.add(m));
    // As the drivers of bob's message and of one to carol send them.
    s->acking_devices.note_sent("bob", key_of(2));
    s->acking_devices.note_sent("carol", key_of(6));
    auto acks = effects_of(c.ack);
    run([&](rt::Executor) -> rt::Task<void> { co_await apply(s, std::move(acks)); });
    EXPECT_EQ(s->acking_devices.knows(*c.ack.key), c.learnt);
  }
}

// Strangers' devices, each sent a message and each acknowledging it, fill
// the set past its bound: bob's device, a contact's, is never the one that
// goes.
TEST_F(ReactApply, NoOtherDeviceTakesAContactsPlaceAmongThoseThatAcknowledge) {
  using tosk_protocol::testing::key_of;
  using tosk_protocol::testing::numbered_key;
  auto s = make_state();
  s->contacts.insert("bob", tosk_config::contacts::Contact{.routing_key_hex = key_of(2).to_hex()});
  std::vector<fx::PeerAck> acks{fx::PeerAck{"bob", 1, key_of(2), TransportKind::relay_sealed}};
  s->acking_devices.note_sent("bob", key_of(2));
  for (std::uint32_t i = 0; i <= state::AckingDevices::capacity; ++i) {
    const std::string nick = "stranger" + std::to_string(i);
    s->acking_devices.note_sent(nick, numbered_key(1000 + i));
    acks.push_back(fx::PeerAck{nick, 1, numbered_key(1000 + i), TransportKind::relay_sealed});
  }
  // One at a time: each new device rewrites the set's file.
  for (auto& a : acks) {
    auto one = effects_of(std::move(a));
    run([&](rt::Executor) -> rt::Task<void> { co_await apply(s, std::move(one)); });
  }
  EXPECT_TRUE(s->acking_devices.knows(key_of(2)));
  EXPECT_EQ(s->acking_devices.size(), state::AckingDevices::capacity);
  EXPECT_FALSE(s->acking_devices.knows(numbered_key(1000))) << "the oldest stranger's went";
  EXPECT_TRUE(s->acking_devices.knows(numbered_key(1000 + state::AckingDevices::capacity)));
}

// The relay's member rows keep the active lobby's roster: who `tosk lobby`
// lists and how many a line reaches.
TEST_F(ReactApply, LobbyMemberRowsKeepTheActiveRoster) {
  namespace server = tosk_protocol::signaling::server;
  using tosk_protocol::signaling::ServerMsg;
  auto s = make_state();
  const std::vector<tosk_protocol::RosterEntry> roster = {{nick("alice"), 1}};
  auto join = effects_of(fx::ThreadLobbyJoined{roster, 7});
  std::vector<Effects> rows;
  for (auto msg : {ServerMsg(server::ThreadLobbyMemberAdded{7, nick("bob")}),
                   ServerMsg(server::ThreadLobbyMemberAdded{7, nick("carol")}),
                   // Repeated after a reconnect, and another lobby's row: no change.
                   ServerMsg(server::ThreadLobbyMemberAdded{7, nick("bob")}),
                   ServerMsg(server::ThreadLobbyMemberAdded{8, nick("dave")}),
                   ServerMsg(server::CohortLobbyMemberAdded{7, nick("erin")}),
                   ServerMsg(server::ThreadLobbyMemberRemoved{7, nick("bob")}),
                   ServerMsg(server::ThreadLobbyMemberRemoved{7, nick("zed")})}) {
    rows.push_back(tosk_test::react_values::reduce_relay(std::move(msg), 5000));
  }
  std::vector<std::string> members;
  run([&](rt::Executor) -> rt::Task<void> {
    co_await apply(s, std::move(join));
    for (auto& row : rows) co_await apply(s, std::move(row));
    auto entry = co_await s->lobby.active_entry();
    TOSK_CO_ASSERT(entry);
    for (const auto& m : entry->members) members.push_back(m.nick.str());
  });
  EXPECT_EQ(members, (std::vector<std::string>{"alice", "carol"}));
}

TEST_F(ReactApply, LobbyJoinAndCloseFollowTheActiveLobby) {
  auto s = make_state();
  const std::vector<tosk_protocol::RosterEntry> roster = {{nick("alice"), 1}};
  auto join_thread = effects_of(fx::ThreadLobbyJoined{roster, 7});
  auto close_others = effects_of(fx::ThreadLobbyClosed{8}, fx::CohortLobbyClosed{7});
  auto close_thread = effects_of(fx::ThreadLobbyClosed{7});
  auto join_cohort = effects_of(fx::CohortLobbyJoined{roster, 3});
  auto close_cohort = effects_of(fx::CohortLobbyClosed{3});
  run([&](rt::Executor ex) -> rt::Task<void> {
    co_await apply(s, std::move(join_thread));
    EXPECT_EQ(co_await s->lobby.current_thread(), 7);
    EXPECT_EQ(co_await s->focus.get(), state::types::FocusTarget::room("#7"));

    tosk_test::Published pub(*s, ex);
    co_await apply(s, std::move(close_others));
    EXPECT_EQ(co_await s->lobby.current_thread(), 7);
    EXPECT_TRUE(pub.events().empty());

    co_await apply(s, std::move(close_thread));
    EXPECT_FALSE(co_await s->lobby.current_convo());
    EXPECT_FALSE(co_await s->focus.get());
    auto evs = pub.events();
    TOSK_CO_ASSERT(!evs.empty());
    EXPECT_EQ(evs.back(), WireEvent(WireEvent::LobbyCurrent{{std::nullopt}}));

    co_await apply(s, std::move(join_cohort));
    EXPECT_EQ(co_await s->lobby.current_cohort(), 3);
    co_await apply(s, std::move(close_cohort));
    EXPECT_FALSE(co_await s->lobby.current_convo());
  });
}

TEST_F(ReactApply, SmallStores) {
  auto s = make_state();
  std::vector<tosk_protocol::Bytes> frames;
  auto small = effects_of(fx::NoteLobbyError{"not_found"}, fx::FluxBalance{1234}, fx::AckMailboxItem{7});
  run([&](rt::Executor) -> rt::Task<void> {
    co_await apply(s, std::move(small));
    auto err = co_await s->lobby_error.get();
    TOSK_CO_ASSERT(err);
    EXPECT_EQ(err->message, "not_found");
    frames = co_await tosk_test::drain_written(s);
  });
  EXPECT_EQ(s->flux(), tosk_protocol::u128(1234));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(written_msg(frames[0]), ClientMsg(client::MailboxAck{7}));
}

TEST_F(ReactApply, EffectsNotHandledYetLeaveTheRelayItemUnacknowledged) {
  auto s = make_state();
  auto later = effects_of(fx::RecvSealedDm{7, "bob", {}, 7}, fx::RecvSealedFile{"bob", {}, 3},
                          fx::SyncMeshPeersFromRelay{{}, {}});
  run([&](rt::Executor) -> rt::Task<void> {
    co_await apply(s, std::move(later));
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u);
  });
}

}  // namespace
}  // namespace tosk_daemon::react
