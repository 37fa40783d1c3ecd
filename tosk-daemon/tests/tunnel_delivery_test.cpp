// Direct messages and invitations over tunnels to a bare transport on this
// machine, until the peer acknowledges them: the send answers "delivered"
// only on the peer's word; what the peer does not acknowledge, or what waits
// in a handshake that gives up, goes through the relay; a stop and a resend
// after a crash keep the same rule. The relay is played by the test.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "far_peer.h"
#include "relay_capture.h"
#include "sealing_peers.h"
#include "state_events.h"
#include "tunnel_world.h"
#include "tosk_daemon/handlers/send.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::tunnel::delivery_test {
namespace {

using namespace std::chrono_literals;
using outgoing::ack_limit;
using tosk_protocol::CmdResponse;
using tosk_protocol::signaling::ClientMsg;
using tosk_test::FarPeer;
using tosk_protocol::wire::WireEvent;
namespace client = tosk_protocol::signaling::client;
namespace resp = tosk_protocol::resp;
using StatePtr = std::shared_ptr<state::DaemonState>;

// Waits, a millisecond at a time, until `done` holds.
template <class F>
rt::Task<void> soon(F done) {
  while (!done()) (void)co_await rt::sleep_for(1ms);
}

// Plays the relay from now on: answers each whois with `devices` online and
// takes every sealed copy (kept in `taken`). Ends once `ended` is set: the
// link outlives the state's shutdown, as the daemon's does while it stops.
rt::Task<void> relay_keeps_sealed(StatePtr st, std::vector<PeerKey> devices,
                                  std::shared_ptr<std::vector<client::RelayDmToDevice>> taken,
                                  std::shared_ptr<bool> ended) {
  while (!*ended) {
    for (const auto& f : co_await tosk_test::drain_written(st)) {
      auto payload = tosk_protocol::compress::unframe(f);
      auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
      if (!env || !env->op) continue;
      if (env->msg.is<client::Whois>()) {
        auto reply = tosk_test::whois_reply(true, devices, std::nullopt);
        const tosk_protocol::signaling::OpId op = *env->op;
        (void)co_await st->deliver_op_reply(op, std::move(reply));
      } else if (const auto* dm = env->msg.get_if<client::RelayDmToDevice>()) {
        taken->push_back(*dm);
        co_await st->op_succeeded(*env->op);
      }
    }
    if (!co_await rt::sleep_for(1ms)) co_return;
  }
}

class TunnelDelivery : public tosk_test::TunnelWorld {
 protected:
  // Alice's state with tunnels and her event loop running, bob a bare peer
  // in her contacts, the relay played by the test.
  void SetUp() override {
    start();
    st->update_cfg([](tosk_config::Config& c) { c.set_nick("alice"); });
    tosk_config::contacts::Contact c;
    c.routing_key_hex = bob.key.to_hex();
    st->contacts.insert("bob", c);
    seen.emplace(*st, io.get_executor());
    boost::asio::co_spawn(io, run_tunnel_events(st, std::move(*events_)), boost::asio::detached);
    boost::asio::co_spawn(io, relay_keeps_sealed(st, {bob.key}, taken, relay_ended), boost::asio::detached);
  }
  void TearDown() override {
    *relay_ended = true;
    st->shutdown.trigger();
  }

  void tunnel_up() {
    t->transport->connect_candidates(bob.key, 5, {bob.addr()});
    go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return t->transport->has_session(bob.key); }); });
  }
  dispatch::Outcome dm(std::string text) {
    std::optional<dispatch::Outcome> out;
    go([&](rt::Executor) -> rt::Task<void> {
      std::optional<tosk_protocol::cmd::Target> to = tosk_protocol::cmd::Target::peer("bob");
      out = co_await handlers::send::message(st, to, text);
    });
    return *out;
  }
  std::vector<std::string> notices() { return tosk_test::Published::notice_codes(seen->events()); }
  std::size_t on_disk() { return st->outgoing_dms.load().size(); }
  // Bob's device has acknowledged a relayed message before: copies the
  // relay pushes to it are kept until it acknowledges them.
  void bob_acknowledges_relayed() { (void)st->acking_devices.learn(bob.key, {}); }
  // Where the message of `ts` is on its way; none once it finished.
  std::optional<state::OutgoingStage> stage_of(tosk_protocol::TimestampMs ts) {
    auto m = st->outgoing.find("bob", ts);
    if (!m) return std::nullopt;
    return st->outgoing.with(*m, [](const state::OutgoingFields& f) { return f.stage; });
  }

  FarPeer bob{io.get_executor()};
  std::shared_ptr<std::vector<client::RelayDmToDevice>> taken =
      std::make_shared<std::vector<client::RelayDmToDevice>>();
  std::shared_ptr<bool> relay_ended = std::make_shared<bool>(false);
  std::optional<tosk_test::Published> seen;
};

TEST_F(TunnelDelivery, ADmIsDeliveredOnceThePeerAcknowledgesIt) {
  bob.seen->acking = true;
  tunnel_up();
  auto out = dm("hello");
  ASSERT_TRUE(out) << out.error().message;
  const auto* r = out->get_if<resp::SendResult>();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->queued) << "delivered";
  EXPECT_EQ(bob.seen->chats(), std::vector<std::uint64_t>{r->msg_id});
  EXPECT_EQ(st->outgoing.size(), 0u);
  EXPECT_EQ(on_disk(), 0u);
  // The notice of the answer, then the confirmation it stands for, nothing
  // between: a stream that shows the notice knows the next one for the same.
  const auto events = seen->events();
  const auto sent = std::find_if(events.begin(), events.end(), [](const WireEvent& e) {
    const auto* s = e.get_if<WireEvent::System>();
    return s != nullptr && s->value.code == "dm_sent";
  });
  ASSERT_NE(sent, events.end());
  EXPECT_EQ(sent->get_if<WireEvent::System>()->value.msg, "dm to bob delivered (p2p)");
  ASSERT_NE(std::next(sent), events.end());
  const auto* confirmed = std::next(sent)->get_if<WireEvent::DeliveryConfirmed>();
  ASSERT_NE(confirmed, nullptr);
  EXPECT_EQ(confirmed->value.msg_id, r->msg_id);
  EXPECT_EQ(confirmed->value.by, "bob");
  EXPECT_EQ(tosk_test::Published::notice_codes(events), std::vector<std::string>{"dm_sent"});
  EXPECT_TRUE(taken->empty()) << "nothing through the relay";
}

// The peer took the datagrams and went silent (its daemon died before it
// filed the message): the answer says queued, and the relay carries it once
// the acknowledgement is overdue.
TEST_F(TunnelDelivery, AnUnacknowledgedDmGoesThroughTheRelayAfterTheLimit) {
  bob_acknowledges_relayed();
  tunnel_up();
  auto out = dm("are you there");
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_NE(out->get_if<resp::SendResult>(), nullptr);
  EXPECT_TRUE(out->get_if<resp::SendResult>()->queued);
  EXPECT_EQ(on_disk(), 1u);
  go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return !taken->empty(); }); }, ack_limit + 5s);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].device_key, bob.key);
  EXPECT_EQ(notices(), (std::vector<std::string>{"dm_queued", "dm_relayed"}));
  EXPECT_EQ(bob.seen->chats().size(), 1u) << "the tunnel's copy went too; the peer keeps one";
  EXPECT_EQ(on_disk(), 1u) << "the relay's push has no receipt: kept until bob acknowledges it";
  // The tunnel's copy arrived after all: its acknowledgement ends the message.
  EXPECT_TRUE(bob.send(st->our_peer_key(), tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{
                                               out->get_if<resp::SendResult>()->msg_id})));
  go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return on_disk() == 0; }); });
  const auto events = seen->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.template is<tosk_protocol::wire::WireEvent::DeliveryConfirmed>();
  })) << "published once the peer has it";
}

// Handed to a dial still in its handshake, which gives up: queued, never
// "sent", and relayed when the connection ends.
TEST_F(TunnelDelivery, ADmWaitingInAHandshakeThatGivesUpGoesThroughTheRelay) {
  bob_acknowledges_relayed();
  t->transport->connect_candidates(bob.key, 6, {tosk_p2p::SockAddr{tosk_p2p::IpAddr::v4_of(127, 0, 0, 1), 9}});
  auto out = dm("behind the handshake");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->get_if<resp::SendResult>()->queued);
  go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return !taken->empty(); }); }, 15s);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_EQ(on_disk(), 1u) << "kept until bob acknowledges it";
  const auto codes = notices();
  EXPECT_NE(std::find(codes.begin(), codes.end(), "dm_relayed"), codes.end());
}

// A stop pushes what the peer has not acknowledged through the relay, as it
// does for what waits behind an attempt.
TEST_F(TunnelDelivery, AStopFlushesWhatThePeerHasNotAcknowledged) {
  bob_acknowledges_relayed();
  tunnel_up();
  ASSERT_TRUE(dm("before the stop"));
  go([&](rt::Executor) -> rt::Task<void> {
    co_await st->on_relay_state_change(state::RelayLinkState::Connected);
    // As the daemon stops: every task sees the shutdown, then the flush.
    st->shutdown.trigger();
    co_await outgoing::flush_on_stop(st, 5s);
  });
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_EQ(on_disk(), 1u) << "relayed, and kept for its receipt: the next start sends it again";
}

// Relaying off, a message left by a crash goes to the tunnel again: its file
// stays until the peer's acknowledgement, not until it was handed over.
TEST_F(TunnelDelivery, AResentDmKeepsItsFileUntilThePeerAcknowledges) {
  st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  tunnel_up();
  ASSERT_TRUE(st->outgoing_dms.put("bob", "left by a crash", 1234));
  go([&](rt::Executor) -> rt::Task<void> {
    co_await st->on_relay_state_change(state::RelayLinkState::Connected);
    auto resending = outgoing::resend_left_behind(st);
    (void)co_await std::move(resending);
    co_await soon([&] { return !bob.seen->chats().empty(); });
  });
  EXPECT_EQ(on_disk(), 1u) << "handed to the tunnel is not delivered";
  const std::uint64_t id = bob.seen->chats().front();
  EXPECT_TRUE(bob.send(st->our_peer_key(), tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{id})));
  go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return on_disk() == 0; }); });
  EXPECT_TRUE(taken->empty());
}

// Relaying off, a message the peer took and has not acknowledged is never
// given up while its session is live: past the limit it still waits, on
// disk, is offered again over the session (the user hears once that it
// waits), and a late acknowledgement still finishes it.
TEST_F(TunnelDelivery, RelayingOffAnUnacknowledgedDmWaitsWhileItsSessionIsLive) {
  st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  tunnel_up();
  auto out = dm("still there?");
  ASSERT_TRUE(out) << out.error().message;
  const auto* r = out->get_if<resp::SendResult>();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->queued);
  go([&](rt::Executor) -> rt::Task<void> { (void)co_await rt::sleep_for(ack_limit + 2s); }, ack_limit + 5s);
  EXPECT_EQ(on_disk(), 1u);
  EXPECT_EQ(stage_of(r->msg_id), state::OutgoingStage::tunnel) << "waiting on the tunnel, not given up";
  EXPECT_EQ(notices(), (std::vector<std::string>{"dm_queued", "dm_unacknowledged"})) << "nothing called undelivered";
  EXPECT_GE(bob.seen->chats().size(), 2u) << "offered again over the live session";
  EXPECT_TRUE(bob.send(st->our_peer_key(), tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{r->msg_id})));
  go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return on_disk() == 0; }); });
  EXPECT_EQ(st->outgoing.size(), 0u);
  EXPECT_TRUE(taken->empty());
}

// Relaying off, what a closed tunnel left unacknowledged is held, on disk,
// and the next tunnel to the peer carries it under its own id and time
// stamp (a peer that had it files it once).
TEST_F(TunnelDelivery, RelayingOffTheNextTunnelCarriesWhatAClosedOneLeft) {
  st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  tunnel_up();
  auto out = dm("left by a close");
  ASSERT_TRUE(out) << out.error().message;
  const auto* r = out->get_if<resp::SendResult>();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->queued) << "bob took it and said nothing";
  // Bob's daemon stops: its tunnel closes.
  bob.transport->close_all();
  go([&](rt::Executor) -> rt::Task<void> {
    co_await soon([&] { return stage_of(r->msg_id) == state::OutgoingStage::held; });
  });
  EXPECT_EQ(on_disk(), 1u);
  EXPECT_EQ(notices(), (std::vector<std::string>{"dm_queued", "p2p_closed", "dm_unacknowledged"}));
  // Back, acknowledging: the next tunnel carries it.
  FarPeer again{io.get_executor(), bob.secret_copy.clone()};
  again.seen->acking = true;
  t->transport->connect_candidates(again.key, 6, {again.addr()});
  go([&](rt::Executor) -> rt::Task<void> {
    co_await soon([&] { return on_disk() == 0 && st->outgoing.size() == 0; });
  });
  EXPECT_EQ(again.seen->chats(), std::vector<std::uint64_t>{r->msg_id}) << "its id is its time stamp";
  const auto* chat = again.seen->messages.front().get_if<tosk_protocol::peer::msg::Chat>();
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->timestamp, r->msg_id);
  EXPECT_EQ(chat->text, "left by a close");
  EXPECT_TRUE(taken->empty()) << "nothing through the relay";
}

// No acknowledgement exists for an invitation, so a tunnel cannot say it
// arrived: with relaying allowed it goes sealed through the relay; without,
// only an established tunnel takes it.
TEST_F(TunnelDelivery, AnInvitationGoesThroughTheRelayUnlessRelayingIsOff) {
  tunnel_up();
  const tosk_protocol::RendezvousHash room{};
  std::optional<dispatch::Outcome> relayed, direct, refused;
  go([&](rt::Executor) -> rt::Task<void> {
    relayed = co_await handlers::send::send_invite(st, "bob", room);
    st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
    direct = co_await handlers::send::send_invite(st, "bob", room);
    tosk_config::contacts::Contact c;
    c.routing_key_hex = tosk_protocol::crypto::X25519Secret::generate().public_key().to_hex();
    st->contacts.insert("carol", c);
    t->transport->connect_candidates(*st->peer_key_for_nick("carol"), 7,
                                     {tosk_p2p::SockAddr{tosk_p2p::IpAddr::v4_of(127, 0, 0, 1), 9}});
    refused = co_await handlers::send::send_invite(st, "carol", room);
  });
  ASSERT_TRUE(relayed && *relayed) << relayed->error().message;
  EXPECT_EQ(**relayed, CmdResponse(resp::SendRelayed{1, true, false})) << "an invitation goes once";
  EXPECT_EQ(taken->size(), 1u);
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ(**direct, CmdResponse(resp::SendResult{1, false, 0}));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused) << "a dial in its handshake is no delivery";
  EXPECT_EQ(refused->error().code, "p2p_unreachable");
  go([&](rt::Executor) -> rt::Task<void> { co_await soon([&] { return bob.seen->messages.size() == 1; }); });
  EXPECT_TRUE(bob.seen->messages[0].is<tosk_protocol::peer::msg::RoomInvite>()) << "only the direct one by tunnel";
}

}  // namespace
}  // namespace tosk_daemon::tunnel::delivery_test
