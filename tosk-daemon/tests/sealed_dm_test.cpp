// Sealed direct messages from the relay through the applier: kept in the
// inbox before their mailbox item is acknowledged, replays dropped before
// opening, one-time keys retired only once the message is kept.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "relay_capture.h"
#include "sealing_peers.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/sealed_dm.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_protocol/compress.h"
#include "tosk_daemon/state/inbound.h"

namespace tosk_daemon::react {
namespace {

using state::testing::StateFixture;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::wire::WireEvent;
namespace client = tosk_protocol::signaling::client;
namespace sealed = tosk_protocol::sealed;
namespace fx = effect::fx;
using StatePtr = std::shared_ptr<state::DaemonState>;

// The direct messages and invitations among published records.
std::vector<tosk_protocol::EventRecord> kept(std::vector<tosk_protocol::EventRecord> recs) {
  std::erase_if(recs, [](const auto& r) { return !r.event.template is<WireEvent::Dm>() && !r.event.template is<WireEvent::RoomInvite>(); });
  return recs;
}

class SealedDmIn : public StateFixture {
 protected:
  StatePtr bob(std::string nick = "bob") {
    tosk_config::Config cfg;
    cfg.nick = std::move(nick);
    return make_state(std::move(cfg));
  }
  // A v2 envelope from alice to this state's device, using one of its own
  // one-time keys (returned in `one_time`).
  tosk_protocol::SealedDm from_alice(StatePtr s, std::string text, tosk_protocol::PeerKey* one_time = nullptr) {
    return sealed_by(alice, s, std::move(text), one_time);
  }
  // The same, sealed by `sender`'s device in alice's name.
  tosk_protocol::SealedDm sealed_by(const tosk_platform::identity::PeerIdentity& sender, StatePtr s, std::string text,
                                    tosk_protocol::PeerKey* one_time = nullptr) {
    return sealed_to(sender, s, std::move(text), grant(s, one_time));
  }
  // Granted as the relay does: each key of the last bundle once.
  tosk_protocol::PrekeyGrant grant(StatePtr s, tosk_protocol::PeerKey* one_time = nullptr) {
    auto& bundle = held[s->our_peer_key().to_hex()];
    if (bundle.one_time.empty()) bundle = *s->prekeys->mint_bundle(s->our_peer_key(), s->room_signing_key());
    const auto& b = bundle;
    tosk_protocol::PrekeyGrant g{b.device_key, b.signed_prekey, b.signed_prekey_sig, b.sign_key, b.one_time.front()};
    if (one_time != nullptr) *one_time = b.one_time.front();
    bundle.one_time.erase(bundle.one_time.begin());
    return g;
  }
  // A v2 envelope in alice's name, sealed by `sender`'s device to grant `g`.
  tosk_protocol::SealedDm sealed_to(const tosk_platform::identity::PeerIdentity& sender, StatePtr s, std::string text,
                                    const tosk_protocol::PrekeyGrant& g) {
    auto inner = *sealed::forward_secret({"alice", *s->nick(), s->our_peer_key(), tosk_protocol::SealedChannel::Dm, 77},
                                         tosk_protocol::as_bytes(text), sender.secret, g);
    return *relay_seal::seal_envelope(sender.secret, s->our_peer_key(), inner);
  }
  void deliver(StatePtr s, tosk_protocol::SealedDm env, std::optional<std::int64_t> mailbox_id) {
    effect::Effects fx;
    fx.push_back(effect::Effect(fx::RecvSealedDm{mailbox_id, "alice", std::move(env), mailbox_id.value_or(0)}));
    run([&](rt::Executor) -> rt::Task<void> { co_await apply(s, std::move(fx)); });
  }
  // The same, returning before the retirement of its one-time key is done.
  void deliver_now(StatePtr s, tosk_protocol::SealedDm env, std::optional<std::int64_t> mailbox_id) {
    effect::Effects fx;
    fx.push_back(effect::Effect(fx::RecvSealedDm{mailbox_id, "alice", std::move(env), mailbox_id.value_or(0)}));
    apply_now(s, std::move(fx));
  }
  // Applies `fx` and returns once it is done, leaving the tasks it started
  // (a one-time key's retirement waits on the relay) to later runs.
  void apply_now(StatePtr s, effect::Effects fx) {
    bool done = false;
    boost::asio::co_spawn(io, apply(s, std::move(fx)), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done) << "did not finish before the deadline";
  }
  // The mailbox acknowledgements written; with `relay_takes`, the relay
  // then acknowledges each.
  std::vector<std::int64_t> acks(StatePtr s, bool relay_takes = false) {
    std::vector<std::int64_t> out;
    run([&](rt::Executor) -> rt::Task<void> {
      for (const auto& f : co_await tosk_test::drain_written(s)) {
        auto payload = tosk_protocol::compress::unframe(f);
        auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
        if (auto* a = env->msg.get_if<client::MailboxAck>()) {
          out.push_back(a->id);
          if (relay_takes) co_await s->ack_op(*env->op);
        }
      }
    });
    return out;
  }
  std::filesystem::path pool_file() const { return home.tosk_home() / "one-time-prekeys.dat"; }
  // Per device (a state's key: a state made after another is freed may take
  // its address), the bundle the relay holds.
  std::map<std::string, tosk_protocol::PrekeyBundle> held;
  // Whether the pool's files would give `key` back at a restart.
  bool on_disk(const tosk_protocol::PeerKey& key) const {
    auto pool = prekeys::read_one_time_pool(home.tosk_home());
    EXPECT_TRUE(pool);
    if (!pool) return false;
    return pool->find(key) != nullptr;
  }
  // The acknowledgements cast to alice's device, by the time stamp each
  // names, opened with her key.
  std::vector<std::uint64_t> casts_to_alice(StatePtr s) {
    std::vector<std::uint64_t> out;
    run([&](rt::Executor) -> rt::Task<void> {
      for (const auto& f : co_await tosk_test::drain_written(s)) {
        auto payload = tosk_protocol::compress::unframe(f);
        auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
        const auto* cast = env->msg.get_if<client::RelayCastToDevice>();
        if (cast == nullptr) continue;
        EXPECT_EQ(cast->to, "alice");
        EXPECT_EQ(cast->device_key, alice.public_key) << "to the device that sealed the message";
        auto inner = sealed::open_envelope(cast->sealed, alice.secret);
        EXPECT_TRUE(inner);
        if (!inner) continue;
        EXPECT_EQ(inner->channel, tosk_protocol::SealedChannel::Cast);
        auto msg = tosk_protocol::decode<tosk_protocol::peer::PeerMessage>(inner->body);
        const auto* ack = msg ? msg->get_if<tosk_protocol::peer::msg::Ack>() : nullptr;
        EXPECT_NE(ack, nullptr);
        if (ack != nullptr) out.push_back(ack->msg_id);
      }
    });
    return out;
  }

  tosk_platform::identity::PeerIdentity alice = tosk_platform::identity::ephemeral();
};

// The key goes as soon as the message is kept, before the relay says a
// word about the acknowledgement: a relay that never does, or a stop before
// it does, leaves no key that opens a second message.
TEST_F(SealedDmIn, AMailboxedDmIsKeptThenAcknowledgedAndItsKeyRetired) {
  auto s = bob();
  tosk_protocol::PeerKey k;
  auto env = from_alice(s, "hello bob", &k);
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  deliver(s, env, 12);
  const auto recs = kept(seen->records());
  ASSERT_EQ(recs.size(), 1u);
  const auto* dm = recs[0].event.get_if<WireEvent::Dm>();
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->value.text, "hello bob");
  EXPECT_EQ(dm->value.from, "alice");
  EXPECT_EQ(dm->value.ts, 77u);
  EXPECT_EQ(dm->value.msg_id, 12u);
  EXPECT_EQ(recs[0].prov.transport, "relay_sealed");
  EXPECT_GT(recs[0].seq, 0u);
  EXPECT_FALSE(s->prekeys->holds_one_time(k));
  EXPECT_TRUE(s->sealed_nonce_seen(env.sender_key.bytes, env.nonce));
  EXPECT_FALSE(on_disk(k)) << "gone before the relay answered";
  EXPECT_EQ(acks(s), std::vector<std::int64_t>{12});
}

// Bob kept a message and the replay guard noted it, and he stopped before
// its key was retired. The relay offers the item again: it is answered
// unopened, and the key its envelope names goes then, so another envelope
// sealed to that key does not open.
TEST_F(SealedDmIn, AReplayRetiresTheOneTimeKeyItsEnvelopeNames) {
  auto s = bob();
  tosk_protocol::PeerKey k;
  const auto g = grant(s, &k);
  const auto env = sealed_to(alice, s, "kept before the stop", g);
  ASSERT_TRUE(s->note_sealed_nonce(env.sender_key.bytes, env.nonce));
  ASSERT_TRUE(on_disk(k));
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  deliver(s, env, 5);
  EXPECT_EQ(acks(s), std::vector<std::int64_t>{5});
  EXPECT_FALSE(on_disk(k));
  EXPECT_FALSE(s->prekeys->holds_one_time(k));

  deliver(s, sealed_to(alice, s, "sealed to a spent key", g), 6);
  EXPECT_TRUE(kept(seen->records()).empty());
  EXPECT_EQ(tosk_test::Published::notice_codes(seen->events()), std::vector<std::string>{"relay_dm_undecryptable"});
  EXPECT_TRUE(acks(s).empty()) << "held at the relay";
}

// The relay's live push has no receipt: alice keeps the message until bob's
// daemon says it holds it, naming the copy by its time stamp (77), live or
// from the mailbox, a copy held already too; one bob could not store is
// not acknowledged, so alice sends it again.
TEST_F(SealedDmIn, AKeptDmIsAcknowledgedToTheDeviceThatSealedIt) {
  auto s = bob();
  deliver(s, from_alice(s, "live"), std::nullopt);
  EXPECT_EQ(casts_to_alice(s), std::vector<std::uint64_t>{77});
  deliver(s, from_alice(s, "from the mailbox"), 4);
  EXPECT_EQ(casts_to_alice(s), std::vector<std::uint64_t>{77});
  deliver(s, from_alice(s, "live"), std::nullopt);
  EXPECT_EQ(casts_to_alice(s), std::vector<std::uint64_t>{77}) << "a copy held already";
  EXPECT_EQ(s->inbox()->len(), 2u);

  auto unable = bob("Not A Nick!");
  deliver(unable, from_alice(unable, "not stored"), std::nullopt);
  EXPECT_TRUE(casts_to_alice(unable).empty());
}

// The same envelope again is dropped before it is opened (its one-time key
// is spent) and its item acknowledged. A direct message filed and answered
// is answered again, unopened, by the envelope's nonce id: its sender sends
// the same envelope again when the first answer was lost. An invitation is
// answered to nobody: its replay is only dropped.
TEST_F(SealedDmIn, AReplayIsDroppedBeforeOpeningItsItemAcknowledgedAndADmAnsweredAgain) {
  auto s = bob();
  auto env = from_alice(s, "once");
  deliver(s, env, 3);
  (void)acks(s, true);
  tosk_config::testing::LogCapture logs;
  deliver(s, env, 3);
  EXPECT_EQ(logs.count("did not open"), 0u) << "a copy, not undecryptable";
  EXPECT_EQ(logs.count("dropping a replayed sealed DM"), 0u) << "a copy it answers, not a replay it refuses";
  std::vector<std::int64_t> items;
  std::vector<std::uint64_t> answers;
  run([&](rt::Executor) -> rt::Task<void> {
    for (const auto& f : co_await tosk_test::drain_written(s)) {
      auto payload = tosk_protocol::compress::unframe(f);
      auto sent = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
      if (const auto* a = sent->msg.get_if<client::MailboxAck>()) items.push_back(a->id);
      if (const auto* cast = sent->msg.get_if<client::RelayCastToDevice>()) {
        auto inner = sealed::open_envelope(cast->sealed, alice.secret);
        auto msg = tosk_protocol::decode<tosk_protocol::peer::PeerMessage>(inner->body);
        answers.push_back(msg->get_if<tosk_protocol::peer::msg::Ack>()->msg_id);
      }
    }
  });
  EXPECT_EQ(items, std::vector<std::int64_t>{3});
  EXPECT_EQ(answers, std::vector<std::uint64_t>{state::nonce_id(env)}) << "named by the envelope, not opened";
  EXPECT_EQ(s->inbox()->len(), 1u);

  tosk_protocol::RoomInviteBody body{};
  body.hash.bytes.fill(0xcd);
  auto invite = *relay_seal::seal_envelope(
      alice.secret, s->our_peer_key(),
      sealed::plain({"alice", "bob", s->our_peer_key(), tosk_protocol::SealedChannel::Invite, 5}, tosk_protocol::encode(body)));
  deliver(s, invite, 4);
  (void)acks(s, true);
  deliver(s, invite, 4);
  EXPECT_EQ(logs.count("dropping a replayed sealed DM"), 1u);
  EXPECT_EQ(acks(s), std::vector<std::int64_t>{4});
  EXPECT_TRUE(casts_to_alice(s).empty());
}

// A sender that crashed before the relay answered seals the message again
// at its next start: same time stamp and text, a new nonce, and from the
// mailbox a new item id. It is the same message, kept once; another text
// with the same time stamp is not.
TEST_F(SealedDmIn, AMessageSealedAgainAfterItsSendersRestartIsKeptOnce) {
  auto s = bob();
  deliver(s, from_alice(s, "said once"), std::nullopt);
  deliver(s, from_alice(s, "said once"), 8);
  EXPECT_EQ(acks(s), std::vector<std::int64_t>{8}) << "the second copy's item still goes";
  EXPECT_EQ(s->inbox()->len(), 1u);
  deliver(s, from_alice(s, "said twice"), 9);
  EXPECT_EQ(s->inbox()->len(), 2u);
}

// One message by three roads: over the tunnel, sealed through the relay
// live, and sealed again from the mailbox (after its sender's restart, a
// copy with a new nonce and item id). Every pairing, in either order and
// across the recipient's own restart, is kept once, and the mailbox's item
// is still acknowledged.
TEST_F(SealedDmIn, EveryPairOfCopiesByAnyRoadIsKeptOnce) {
  enum class Road { tunnel, live, mailbox };
  const auto name = [](Road r) { return r == Road::tunnel ? "tunnel" : r == Road::live ? "live" : "mailbox"; };
  struct Case {
    Road first, second;
  };
  const Case cases[] = {{Road::tunnel, Road::live},    {Road::live, Road::tunnel}, {Road::tunnel, Road::mailbox},
                        {Road::mailbox, Road::tunnel}, {Road::live, Road::mailbox}, {Road::mailbox, Road::live}};
  int round = 0;
  for (const auto& c : cases) {
    for (const bool restart : {false, true}) {
      const std::string text = fmt::format("copy {}", ++round);
      SCOPED_TRACE(fmt::format("{} then {}{}", name(c.first), name(c.second), restart ? ", bob restarting" : ""));
      auto s = bob();
      const auto before = s->inbox()->len();
      std::vector<std::int64_t> items, acked;
      for (const Road road : {c.first, c.second}) {
        if (road == Road::tunnel) {
          // What the reducer makes of a chat that came over the tunnel.
          tosk_protocol::wire::payloads::DmData dm{"alice", "", text, 77, 0};
          effect::Effects fx;
          fx.push_back(effect::Effect(fx::PublishInbound{"alice", WireEvent(WireEvent::Dm{dm}), alice.public_key,
                                                         tosk_protocol::TransportKind::p2p}));
          apply_now(s, std::move(fx));
        } else {
          const std::optional<std::int64_t> item =
              road == Road::mailbox ? std::optional<std::int64_t>(100 + round) : std::nullopt;
          if (item) items.push_back(*item);
          effect::Effects fx;
          fx.push_back(effect::Effect(fx::RecvSealedDm{item, "alice", from_alice(s, text), item.value_or(0)}));
          apply_now(s, std::move(fx));
          for (const auto a : acks(s, true)) acked.push_back(a);
        }
        if (restart && road == c.first) s = bob();
      }
      for (const auto item : items) EXPECT_EQ(std::count(acked.begin(), acked.end(), item), 1);
      EXPECT_EQ(s->inbox()->len(), before + 1);
    }
  }
}

// An item that does not open stays at the relay, and the user finds that
// said in the conversation with its sender: once however often the relay
// offers it, and once more for another envelope, live or mailboxed.
TEST_F(SealedDmIn, AnItemThatDoesNotOpenIsHeldAndNotedInTheSendersConversation) {
  auto s = bob();
  auto env = from_alice(s, "x");
  env.ciphertext[5] ^= 1;
  auto other = from_alice(s, "y");
  other.ciphertext[5] ^= 1;
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  tosk_config::testing::LogCapture logs;
  deliver(s, env, 8);
  deliver(s, env, 8);
  deliver(s, other, std::nullopt);
  EXPECT_EQ(tosk_test::Published::notice_codes(seen->events()),
            (std::vector<std::string>{"relay_dm_undecryptable", "relay_dm_undecryptable"}))
      << "the item offered again is told once";
  EXPECT_EQ(logs.count("HELD, NOT DELETED"), 1u);
  EXPECT_TRUE(acks(s).empty());

  std::vector<std::string> filed;
  for (const auto& r : s->inbox()->read_after(0, 100)) {
    EXPECT_EQ(r.convo, tosk_protocol::Convo(tosk_protocol::convo::Dm{"alice"}));
    EXPECT_EQ(r.prov.from, tosk_daemon::state::inbound::own_notice_sender) << "the daemon's own word";
    if (const auto* n = r.event.get_if<WireEvent::System>()) filed.push_back(n->value.msg);
  }
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0], "a direct message the relay says is from alice could not be opened (envelope " +
                          envelope_tag(env) +
                          "): it was sealed to a key this device no longer holds, or altered on the way; the relay "
                          "keeps it");
  EXPECT_EQ(filed[1],
            "more direct messages the relay says are from alice could not be opened; they are counted in the "
            "daemon's notices, not listed here");
}

// A relay sends envelopes that do not open without end, in a contact's name
// or each in another nick's, and offers them all again at the next sign-in:
// the contact's conversation gets a line or two, only a bounded number of
// conversations get any, and the log and the notices grow with the
// logarithm of the flood, not with it.
TEST_F(SealedDmIn, AFloodOfMailThatDoesNotOpenIsCountedNotListed) {
  auto s = bob();
  s->contacts.insert("alice", tosk_config::contacts::Contact{.routing_key_hex = alice.public_key.to_hex()});
  const auto garbage = from_alice(s, "x");
  const auto flood = [&](std::size_t n, std::function<std::string(std::size_t)> nick) {
    effect::Effects fx;
    for (std::size_t i = 0; i < n; ++i) {
      auto env = garbage;
      for (std::size_t b = 0; b < 8; ++b) env.nonce[b] = static_cast<std::uint8_t>(i >> (8 * (b % 4)));
      fx.push_back(effect::Effect(fx::RecvSealedDm{static_cast<std::int64_t>(i + 1), nick(i), std::move(env),
                                                   static_cast<std::int64_t>(i + 1)}));
    }
    run([&](rt::Executor) -> rt::Task<void> { co_await apply(s, std::move(fx)); });
  };
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  tosk_config::testing::LogCapture logs;
  const auto loud = [&] { return logs.count("[WARN]") + logs.count("[ERROR]"); };
  const std::size_t envelopes = 2000;
  flood(envelopes, [](std::size_t) { return std::string("alice"); });
  const std::size_t first_sign_in = loud();
  EXPECT_LE(first_sign_in, 20u);
  flood(envelopes, [](std::size_t) { return std::string("alice"); });
  EXPECT_LE(loud() - first_sign_in, 4u) << "offered again, they are not warned of again one by one";
  EXPECT_LE(tosk_test::Published::notice_codes(seen->events()).size(), 20u);

  flood(3 * envelopes / 2, [](std::size_t i) { return "n" + std::to_string(i); });
  std::set<std::string> convos;
  std::size_t in_alices = 0;
  for (const auto& r : s->inbox()->read_after(0, 100000)) {
    const auto* dm = r.convo.get_if<tosk_protocol::convo::Dm>();
    ASSERT_NE(dm, nullptr);
    convos.insert(dm->value);
    in_alices += dm->value == "alice";
  }
  EXPECT_EQ(in_alices, 2u) << "one named, one saying more are counted";
  EXPECT_LE(convos.size(), 1 + state::UnopenedMail::max_stranger_nicks);
  EXPECT_TRUE(acks(s).empty()) << "what did not open stays at the relay";
}

TEST_F(SealedDmIn, AFailedStoreLeavesTheItemAndGivesTheKeyBack) {
  // A nick that fails the nick rules never gets an inbox partition.
  auto s = bob("Not A Nick!");
  tosk_protocol::PeerKey k;
  auto env = from_alice(s, "keep me", &k);
  deliver(s, env, 9);
  EXPECT_TRUE(acks(s).empty());
  EXPECT_TRUE(s->prekeys->holds_one_time(k)) << "the redelivery must still open";
  EXPECT_FALSE(s->sealed_nonce_seen(env.sender_key.bytes, env.nonce));
}

// A live DM (no mailbox item behind it) that cannot be stored gets no second
// delivery: the user is told who sent it and why it was not kept. A
// mailboxed one comes again, so it is not announced as lost.
TEST_F(SealedDmIn, ALiveDmThatCannotBeStoredIsAnnouncedWithItsSender) {
  struct Case {
    std::string name;
    bool sealed;
    std::optional<std::int64_t> mailbox_id;
    bool announced;
  };
  const Case cases[] = {
      {"sealed live", true, std::nullopt, true},
      {"sealed mailboxed", true, 9, false},
      {"plain live", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nick that fails the nick rules never gets an inbox partition.
    auto s = bob("Not A Nick!");
    std::optional<tosk_test::Published> seen;
    run([&](rt::Executor ex) -> rt::Task<void> {
      seen.emplace(*s, ex);
      co_return;
    });
    if (c.sealed) {
      deliver(s, from_alice(s, "keep me"), c.mailbox_id);
    } else {
      effect::Effects fx;
      fx.push_back(effect::Effect(fx::PublishInbound{
          "alice", WireEvent(WireEvent::Dm{tosk_protocol::wire::payloads::DmData{"alice", "", "keep me", 5, 0}}),
          std::nullopt, tosk_protocol::TransportKind::relay_plain}));
      run([&](rt::Executor) -> rt::Task<void> { co_await apply(s, std::move(fx)); });
    }
    std::vector<std::string> notices;
    for (const auto& e : seen->events()) {
      auto* sys = e.get_if<WireEvent::System>();
      if (sys && sys->value.code == "dm_not_stored") notices.push_back(sys->value.msg);
    }
    if (!c.announced) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("alice"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("nick"), std::string::npos) << "names the reason: " << notices[0];
  }
}

// Alice sends a live message again until bob's daemon stores it. However
// many copies of it come, sealed through the relay or over the tunnel,
// while none can be stored, bob is told once per message, and the notice
// is kept with alice's conversation for the past events.
TEST_F(SealedDmIn, AMessageNotStoredIsToldOnceHoweverManyCopiesCome) {
  auto s = bob("Not A Nick!");
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  const auto over_the_tunnel = [&](std::string text) {
    effect::Effects fx;
    fx.push_back(effect::Effect(fx::PublishInbound{
        "alice", WireEvent(WireEvent::Dm{tosk_protocol::wire::payloads::DmData{"alice", "", std::move(text), 77, 0}}),
        alice.public_key, tosk_protocol::TransportKind::p2p}));
    apply_now(s, std::move(fx));
  };
  for (const std::string text : {"first", "second"}) {
    for (int copy = 0; copy < 3; ++copy) deliver(s, from_alice(s, text), std::nullopt);
    over_the_tunnel(text);
  }
  const auto told = [](const std::vector<WireEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const auto* sys = e.get_if<WireEvent::System>();
      if (sys != nullptr && sys->value.code == "dm_not_stored") out.push_back(sys->value.msg);
    }
    return out;
  };
  const auto live = told(seen->events());
  EXPECT_EQ(live.size(), 2u) << "one per message";
  std::vector<WireEvent> kept_for_alice;
  for (const auto& r : s->backlog.for_key("@alice")) kept_for_alice.push_back(r.event);
  EXPECT_EQ(told(kept_for_alice), live);
}

// Bob verified alice's key. A line or an invitation in her name sealed by
// any other key (one the relay listed for her, or one never listed at all)
// is not hers: it is refused with one notice naming the key, its mailbox
// item still goes and its one-time key is spent. A line sealed by her
// verified key says it is verified.
TEST_F(SealedDmIn, ALineAsAVerifiedContactFromAnotherKeyIsRefused) {
  auto s = bob();
  const auto verified = tosk_platform::identity::ephemeral();
  const std::string verified_hex = verified.public_key.to_hex();
  s->contacts.insert("alice", tosk_config::contacts::Contact{.routing_key_hex = verified_hex,
                                                             .verified_key_hex = verified_hex});
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  tosk_protocol::PeerKey spent;
  deliver_now(s, from_alice(s, "forged live"), std::nullopt);
  deliver_now(s, from_alice(s, "forged mailboxed", &spent), 21);
  tosk_protocol::RoomInviteBody body{};
  body.hash.bytes.fill(0xab);
  auto invite = sealed::plain({"alice", "bob", s->our_peer_key(), tosk_protocol::SealedChannel::Invite, 5},
                              tosk_protocol::encode(body));
  deliver_now(s, *relay_seal::seal_envelope(alice.secret, s->our_peer_key(), invite), 22);
  EXPECT_TRUE(kept(seen->records()).empty());
  EXPECT_EQ(acks(s), (std::vector<std::int64_t>{21, 22}));
  EXPECT_FALSE(s->prekeys->holds_one_time(spent));
  std::vector<std::string> refused;
  for (const auto& e : seen->events()) {
    auto* sys = e.get_if<WireEvent::System>();
    if (sys && sys->value.code == "sender_key_refused") refused.push_back(sys->value.msg);
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(alice.public_key.to_hex()), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("tosk add alice --peer-key-hex"), std::string::npos) << refused[0];

  deliver_now(s, sealed_by(verified, s, "genuine"), 23);
  const auto recs = kept(seen->records());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].prov.trust, "verified");
  EXPECT_TRUE(recs[0].prov.key_pinned);
  EXPECT_EQ(recs[0].prov.transport, "relay_sealed");
}

// Pairs of a stranger's messages by the ten thousand, as a relay can make
// up or a stranger send: more than the replay history keeps.
void flood_history(state::DaemonState& s) {
  const auto stranger = tosk_protocol::crypto::X25519Secret::generate().public_key();
  tosk_protocol::ByteArray<24> nonce{};
  for (std::uint32_t i = 0; i <= state::sealed_message_window * state::pairs_per_message; ++i) {
    for (std::size_t b = 0; b < 4; ++b) nonce[b] = static_cast<std::uint8_t>(i >> (8 * b));
    ASSERT_TRUE(s.note_sealed_nonce(stranger.bytes, nonce));
  }
}

// A message read long ago, offered again under a new item id after a flood
// of a stranger's messages: a verified contact's is known before it is
// opened (its one-time key is spent, so it would not open again), a
// stranger's opens again and is known by what it says. Neither is filed a
// second time nor called undecryptable, and each item goes.
TEST_F(SealedDmIn, AMessageOfferedAgainAfterAFloodIsNotFiledAgain) {
  struct Case {
    const char* name;
    bool verified;   // alice is a contact verified to hold her key
    bool one_time;   // sealed to a one-time prekey, else to no prekey
    const char* me;  // an inbox of its own
  };
  const Case cases[] = {
      {"a verified contact's, to a one-time prekey", true, true, "bob"},
      {"a stranger's, to no prekey", false, false, "robert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = bob(c.me);
    if (c.verified) {
      const std::string hex = alice.public_key.to_hex();
      s->contacts.insert("alice", tosk_config::contacts::Contact{.routing_key_hex = hex, .verified_key_hex = hex});
    }
    std::optional<tosk_test::Published> seen;
    run([&](rt::Executor ex) -> rt::Task<void> {
      seen.emplace(*s, ex);
      co_return;
    });
    tosk_protocol::SealedDm env;
    if (c.one_time) {
      env = from_alice(s, "read long ago");
    } else {
      auto inner = sealed::plain({"alice", c.me, s->our_peer_key(), tosk_protocol::SealedChannel::Dm, 77},
                                 tosk_protocol::Bytes{'o', 'l', 'd'});
      env = *relay_seal::seal_envelope(alice.secret, s->our_peer_key(), inner);
    }
    deliver(s, env, 3);
    ASSERT_EQ(s->inbox()->len(), 1u);
    ASSERT_NO_FATAL_FAILURE(flood_history(*s));
    deliver(s, env, 4);
    EXPECT_EQ(s->inbox()->len(), 1u);
    EXPECT_TRUE(tosk_test::Published::notice_codes(seen->events()).empty());
    EXPECT_EQ(acks(s), (std::vector<std::int64_t>{3, 4}));
  }
}

// Only what speaks for its nick and reads as a message takes room in the
// replay history: a body that is no text, an invitation that does not
// decode and a line in a verified contact's name from another key are
// dropped (their items still go) and leave no pair behind.
TEST_F(SealedDmIn, WhatIsDroppedTakesNoRoomInTheReplayHistory) {
  auto s = bob();
  const auto mallory = tosk_platform::identity::ephemeral();
  const std::string hex = mallory.public_key.to_hex();
  s->contacts.insert("mallory", tosk_config::contacts::Contact{.routing_key_hex = hex, .verified_key_hex = hex});
  const auto sealed_as = [&](const std::string& from, tosk_protocol::SealedChannel channel, tosk_protocol::Bytes body) {
    effect::Effects fx;
    auto inner = sealed::plain({from, "bob", s->our_peer_key(), channel, 5}, std::move(body));
    fx.push_back(effect::Effect(
        fx::RecvSealedDm{7, from, *relay_seal::seal_envelope(alice.secret, s->our_peer_key(), inner), 7}));
    apply_now(s, std::move(fx));
  };
  sealed_as("alice", tosk_protocol::SealedChannel::Dm, tosk_protocol::Bytes{0xff, 0xfe});
  sealed_as("alice", tosk_protocol::SealedChannel::Invite, tosk_protocol::Bytes{0x01});
  sealed_as("mallory", tosk_protocol::SealedChannel::Dm, tosk_protocol::Bytes{'h', 'i'});
  EXPECT_EQ(acks(s), (std::vector<std::int64_t>{7, 7, 7}));
  for (const auto& r : s->inbox()->read_after(0, 100)) EXPECT_TRUE(r.event.is<WireEvent::System>());
  EXPECT_EQ(s->sealed_nonces.size(), 0u);
}

TEST_F(SealedDmIn, AnInvitationIsFiledAndAcknowledged) {
  auto s = bob();
  tosk_protocol::RoomInviteBody body{};
  body.hash.bytes.fill(0xab);
  const auto bytes = tosk_protocol::encode(body);
  auto inner = sealed::plain({"alice", "bob", s->our_peer_key(), tosk_protocol::SealedChannel::Invite, 5}, bytes);
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  deliver(s, *relay_seal::seal_envelope(alice.secret, s->our_peer_key(), inner), 4);
  const auto recs = kept(seen->records());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].event.is<WireEvent::RoomInvite>());
  EXPECT_EQ(acks(s), std::vector<std::int64_t>{4});
}

}  // namespace
}  // namespace tosk_daemon::react
