// The send command against a real daemon state: targets, lobby lines, and
// direct messages through the relay with the whois answer and mailbox
// confirmations played by the test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>

#include "relay_capture.h"
#include "sealing_peers.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_config/files.h"
#include "tosk_daemon/handlers/send.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::handlers::send {
namespace {

using namespace std::chrono_literals;
using state::testing::StateFixture;
using tosk_protocol::CmdResponse;
using tosk_test::PeerDevice;
namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
using StatePtr = std::shared_ptr<state::DaemonState>;

// Unframes and decodes one frame queued for the relay, keeping only its message and dropping the
// op.
ClientMsg decoded(const tosk_protocol::Bytes& frame) {
  auto payload = tosk_protocol::compress::unframe(frame);
  return tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload)->msg;
}

// Runs the send handlers against a real state whose nick is alice. The relay's side is played by
// coroutines spawned on the same executor.
class SendHandler : public StateFixture {
 protected:
  // dm_relay false turns off the relay route, so a peer that cannot be reached directly is not
  // sent to.
  StatePtr alice(bool dm_relay = true) {
    tosk_config::Config cfg;
    cfg.nick = "alice";
    cfg.dm_relay = dm_relay;
    return make_state(std::move(cfg));
  }
  // Runs the command while the relay answers its whois with `reply`, if any.
  dispatch::Outcome send(StatePtr s, std::optional<c::Target> target, std::string text,
                         std::optional<state::types::WhoisOpReply> reply = std::nullopt) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor ex) -> rt::Task<void> {
      // answer_whois polls every millisecond until an op is pending, then answers the first
      // pending op. It is spawned before the command so it is running when the whois goes out.
      if (reply) boost::asio::co_spawn(ex, tosk_test::answer_whois(s, *reply), boost::asio::detached);
      out = co_await message(s, std::move(target), std::move(text));
    });
    // run has finished the coroutine by now, so out is set.
    return *out;
  }
  // Drains everything queued for the relay, decoded in order.
  std::vector<ClientMsg> queued(StatePtr s) {
    std::vector<ClientMsg> out;
    run([&](rt::Executor) -> rt::Task<void> {
      for (const auto& f : co_await tosk_test::drain_written(s)) out.push_back(decoded(f));
    });
    return out;
  }
};

// With no target and nothing focused, the send is refused with no_focus.
TEST_F(SendHandler, NoTargetNoFocusNoLobby) {
  auto s = alice();
  auto out = send(s, std::nullopt, "hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), cmd::CmdErr("no_focus", "no focused target"));
}

TEST_F(SendHandler, LobbyLinesGoToTheRelay) {
  struct Case {
    std::string room;
    bool active;  // #42 is the active lobby, with three members
    ClientMsg sent;
    std::uint64_t delivered;
  };
  // The inactive #42 reports 0 delivered. The active #42 reports 2; its roster lists three nicks,
  // alice among them. c#7 is not the active lobby, so it reports 0 and goes out as a cohort line.
  const std::vector<Case> cases = {
      {"#42", false, ClientMsg(client::ThreadLobbySay{42, "hi"}), 0},
      {"#42", true, ClientMsg(client::ThreadLobbySay{42, "hi"}), 2},
      {"c#7", true, ClientMsg(client::CohortLobbySay{7, "hi"}), 0},
  };
  for (const auto& c : cases) {
    auto s = alice();
    std::optional<tosk_test::Published> seen;
    // The roster is set up in its own run before the send.
    run([&](rt::Executor ex) -> rt::Task<void> {
      seen.emplace(*s, ex);
      if (c.active) {
        std::vector<tosk_protocol::RosterEntry> roster(3);
        roster[0].nick = *tosk_protocol::Nick::try_new("alice");
        roster[1].nick = *tosk_protocol::Nick::try_new("bob");
        roster[2].nick = *tosk_protocol::Nick::try_new("cy");
        (void)co_await s->lobby.set_active(*tosk_protocol::Convo::parse_room_id("#42"), roster);
      }
    });
    auto out = send(s, c::Target::room(c.room), "hi");
    ASSERT_TRUE(out) << out.error().message;
    // delivered is taken from the case; the second field is true in every case.
    EXPECT_EQ(*out, CmdResponse(resp::SendRelayed{c.delivered, true})) << c.room;
    EXPECT_EQ(queued(s), std::vector<ClientMsg>{c.sent}) << c.room;
    EXPECT_TRUE(tosk_test::Published::notice_codes(seen->events()).empty());
  }
}

// A room target must name a known room, and a peer target must be a valid nick; a known room posts
// nothing for now.
TEST_F(SendHandler, ARoomTargetIsCheckedAndPostsNothingYet) {
  auto s = alice();
  auto missing = send(s, c::Target::room("rdz_00"), "hi");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "no_room");
  s->rooms.insert_entry(state::types::RoomEntry{"rdz_00", std::nullopt, "alice", std::nullopt, {}, std::nullopt,
                                                std::nullopt});
  // Once the entry exists the send succeeds, reporting zeros and false.
  EXPECT_EQ(send(s, c::Target::room("rdz_00"), "hi"), dispatch::Outcome(CmdResponse(resp::SendResult{0, false, 0})));
  auto bad = send(s, c::Target::peer("no spaces"), "hi");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_nick");
}

// With the relay off, a peer reached only through it is refused. Nothing is queued: no whois and
// no sealed message.
TEST_F(SendHandler, RelayOffMeansNotSentAndNothingSealed) {
  auto s = alice(false);
  PeerDevice bob{"bob"};
  // Bob's key is known, so the refusal comes from the relay setting and not from a missing key.
  s->touch_peer("bob", bob.key());
  std::optional<tosk_test::Published> seen;
  // An empty run only to set up the event capture before the send.
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    co_return;
  });
  auto out = send(s, c::Target::peer("bob"), "hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), cmd::CmdErr("p2p_unreachable",
                                     "could not reach bob directly and DM relay is off — message not sent"));
  EXPECT_EQ(tosk_test::Published::notice_codes(seen->events()), std::vector<std::string>{"dm_not_sent"});
  EXPECT_TRUE(queued(s).empty()) << "no whois, no sealed message";
}

// Plays the relay for sealed direct messages written from now on: each is
// kept for the test and answered by `answer` (success when it gives none).
// Ends with the state's shutdown.
rt::Task<void> relay_takes_dms(StatePtr st, std::shared_ptr<std::vector<ClientMsg>> taken,
                               std::function<std::optional<cmd::CmdErr>(std::size_t)> answer = {}) {
  // Each pass drains the queued frames and skips anything other than a sealed direct message. The
  // answer function gets the copy's 0-based position; a CmdErr fails its op, and no CmdErr or no
  // function confirms it.
  while (!st->shutdown.fired()) {
    for (const auto& f : co_await tosk_test::drain_written(st)) {
      auto payload = tosk_protocol::compress::unframe(f);
      auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
      if (!env->msg.is<client::RelayDmToDevice>()) continue;
      taken->push_back(env->msg);
      std::optional<cmd::CmdErr> refusal = answer ? answer(taken->size() - 1) : std::nullopt;
      if (refusal) {
        co_await st->fail_op(*env->op, std::move(*refusal));
      } else {
        co_await st->op_succeeded(*env->op);
      }
    }
    // A false result from sleep_for also ends the task.
    if (!co_await rt::sleep_for(1ms)) co_return;
  }
}

// Plays the relay's lookup: every whois asked from now on gets `reply`.
// Ends with the state's shutdown.
rt::Task<void> relay_lists(StatePtr st, state::types::WhoisOpReply reply) {
  // Answers every pending op that waits for a whois reply, on each pass, so more than one lookup
  // is served.
  while (!st->shutdown.fired()) {
    for (const auto id : st->pending_ops.ids()) {
      if (!st->pending_ops.awaits<state::types::WhoisOpReply>(id)) continue;
      // A copy for each op, since delivering it moves it and the reply is reused.
      auto answer = reply;
      (void)co_await st->deliver_op_reply(tosk_protocol::signaling::OpId{id}, std::move(answer));
    }
    if (!co_await rt::sleep_for(1ms)) co_return;
  }
}

// Bob has two devices and only the second is known to acknowledge. Each device gets its own sealed
// copy addressed to "bob", and the one kept for sending again is the acknowledging device's.
TEST_F(SendHandler, OnlineRecipientGetsOneSealedMessagePerDeviceUnderTheNormalisedNick) {
  auto s = alice();
  PeerDevice one{"bob"}, two{"bob"};
  std::optional<tosk_test::Published> seen;
  auto taken = std::make_shared<std::vector<ClientMsg>>();
  std::optional<dispatch::Outcome> out;
  (void)s->acking_devices.learn(two.key(), {});
  run([&](rt::Executor ex) -> rt::Task<void> {
    seen.emplace(*s, ex);
    boost::asio::co_spawn(ex, tosk_test::answer_whois(s, tosk_test::whois_reply(true, {one.key(), two.key()}, two.grant())),
                          boost::asio::detached);
    boost::asio::co_spawn(ex, relay_takes_dms(s, taken), boost::asio::detached);
    // Capital B: the copies must go to the lower-case nick.
    std::optional<c::Target> to = c::Target::peer("Bob");
    std::string text = "hello";
    out = co_await message(s, to, text);
    // Ends relay_takes_dms so run can return.
    s->shutdown.trigger();
  });
  ASSERT_TRUE(*out) << out->error().message;
  EXPECT_EQ(**out, CmdResponse(resp::SendRelayed{1, true, true})) << "two acknowledges: kept for it";
  const auto& msgs = *taken;
  ASSERT_EQ(msgs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* dm = msgs[i].get_if<client::RelayDmToDevice>();
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->to, "bob");
    // The copies are expected in the order the whois reply listed the devices.
    PeerDevice& d = i == 0 ? one : two;
    EXPECT_EQ(dm->device_key, d.key());
    // Each device opens its copy with its own secret, as sent by "alice".
    auto opened = d.open("alice", dm->sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->body.begin(), opened->body.end()), "hello");
  }
  // No tunnel key was known before the relay listed bob's devices.
  EXPECT_EQ(tosk_test::Published::notice_codes(seen->events()), (std::vector<std::string>{"no_peer_key", "dm_relayed"}));
  EXPECT_EQ(s->outgoing_dms.on_their_way(), 1u) << "pushed live: kept until bob's daemon acknowledges it";
  // Kept for the device that acknowledges only: the file holds its envelope.
  const auto left = s->outgoing_dms.load();
  // One message with one copy left, for device two.
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(left[0].copies.size(), 1u);
  EXPECT_EQ(left[0].copies[0].device, two.key());
  EXPECT_EQ(ClientMsg(client::RelayDmToDevice{"bob", two.key(), left[0].copies[0].sealed}), msgs[1])
      << "what goes again is the same envelope";
}

// What the relay said of the copies of one message to an online recipient,
// and what the user is told.
struct RelayAnswerCase {
  // Also used as the test's name.
  const char* name;
  bool answered;   // else the relay never answers
  bool refused;    // every copy refused
  bool acking;     // bob's device is known to acknowledge relayed messages
  std::optional<CmdResponse> want;  // the answer, else an error
  const char* want_code;            // that error's code
  // Expected both for on_their_way and for the number of entries load returns.
  std::size_t left_on_disk;
};

// Each RelayAnswerCase runs as its own test on the SendHandler fixture.
class RelayAnswers : public SendHandler, public ::testing::WithParamInterface<RelayAnswerCase> {};

TEST_P(RelayAnswers, TheAnswerSaysWhetherTheRelayTookIt) {
  const RelayAnswerCase& tc = GetParam();
  auto s = alice();
  PeerDevice bob{"bob"};
  auto taken = std::make_shared<std::vector<ClientMsg>>();
  std::optional<dispatch::Outcome> out;
  // Without this, the copy is expected to be kept only in the cases whose left_on_disk says so.
  if (tc.acking) (void)s->acking_devices.learn(bob.key(), {});
  run([&](rt::Executor ex) -> rt::Task<void> {
    boost::asio::co_spawn(ex, tosk_test::answer_whois(s, tosk_test::whois_reply(true, {bob.key()}, bob.grant())),
                          boost::asio::detached);
    // When false, no task takes the queued copy, so the op is never answered.
    if (tc.answered) {
      // Refuses every copy when the case says so, and otherwise confirms it.
      auto refuse = [&tc](std::size_t) -> std::optional<cmd::CmdErr> {
        if (tc.refused) return cmd::CmdErr("unknown_device", "unknown device");
        return std::nullopt;
      };
      boost::asio::co_spawn(ex, relay_takes_dms(s, taken, refuse), boost::asio::detached);
    }
    std::string nick = "bob", text = "hi";
    // The Unanswered case relies on this call returning even though the relay never answers.
    out = co_await send_dm(s, nick, text, 7, 200ms);
    s->shutdown.trigger();
  });
  ASSERT_TRUE(out);
  if (tc.want) {
    ASSERT_TRUE(*out) << out->error().message;
    EXPECT_EQ(**out, *tc.want) << tosk_protocol::to_json_text(**out);
  } else {
    ASSERT_FALSE(*out) << tosk_protocol::to_json_text(**out);
    EXPECT_EQ(out->error().code, tc.want_code) << out->error().message;
  }
  // A refused copy is not kept, and neither is one taken for a device not known to acknowledge.
  EXPECT_EQ(s->outgoing_dms.on_their_way(), tc.left_on_disk);
  EXPECT_EQ(s->outgoing_dms.load().size(), tc.left_on_disk);
}

// A device not known to acknowledge gets its one copy: once the relay took
// it, nothing is kept to send again.
INSTANTIATE_TEST_SUITE_P(Cases, RelayAnswers,
                         ::testing::Values(RelayAnswerCase{"TakenForADeviceThatAcknowledges", true, false, true,
                                                           CmdResponse(resp::SendRelayed{1, true, true}), "", 1},
                                           RelayAnswerCase{"TakenForADeviceNotKnownToAcknowledge", true, false, false,
                                                           CmdResponse(resp::SendRelayed{1, true, false}), "", 0},
                                           RelayAnswerCase{"Refused", true, true, true, std::nullopt, "unknown_device", 0},
                                           RelayAnswerCase{"Unanswered", false, false, true,
                                                           CmdResponse(resp::SendRelayUnconfirmed{}), "", 1}),
                         [](const ::testing::TestParamInfo<RelayAnswerCase>& info) { return std::string(info.param.name); });

// The relay will answer the next whois: `bob` offline, with a grant.
void relay_says_offline(rt::Executor ex, StatePtr s, PeerDevice& bob) {
  // The grant comes from bob's vault, so it verifies.
  boost::asio::co_spawn(ex, tosk_test::answer_whois(s, tosk_test::whois_reply(false, {bob.key()}, bob.grant())),
                        boost::asio::detached);
}

// Plays the relay's mailbox for sealed direct messages written from now on:
// each is announced as kept under the next id from `first`, then answered.
rt::Task<void> relay_mailboxes(StatePtr st, std::int64_t first) {
  // Each sealed direct message is announced as mailboxed under the next id before its op is
  // confirmed, so the handler has the id when the op succeeds. Starting at -5 gives -5, then -4.
  while (!st->shutdown.fired()) {
    for (const auto& f : co_await tosk_test::drain_written(st)) {
      auto payload = tosk_protocol::compress::unframe(f);
      auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
      const auto* dm = env->msg.get_if<client::RelayDmToDevice>();
      if (dm == nullptr) continue;
      st->resolve_dm_mailboxed(dm->to, first++);
      co_await st->op_succeeded(*env->op);
    }
    if (!co_await rt::sleep_for(1ms)) co_return;
  }
}

// The mailbox keeps a copy until the device filed it: answered with its id,
// and nothing is kept to send again.
TEST_F(SendHandler, OfflineRecipientWaitsForTheMailboxConfirmation) {
  auto s = alice();
  PeerDevice bob{"bob"};
  (void)s->acking_devices.learn(bob.key(), {});
  std::optional<dispatch::Outcome> out;
  run([&](rt::Executor ex) -> rt::Task<void> {
    relay_says_offline(ex, s, bob);
    // Ids start at -5, which is what the single copy reports.
    boost::asio::co_spawn(ex, relay_mailboxes(s, -5), boost::asio::detached);
    std::optional<c::Target> to = c::Target::peer("bob");
    std::string text = "hi";
    out = co_await message(s, to, text);
    s->shutdown.trigger();
  });
  ASSERT_TRUE(*out) << out->error().message;
  EXPECT_EQ(**out, CmdResponse(resp::SendMailboxed{-5}));
  // The mailbox holds it, so nothing is kept to send again.
  EXPECT_EQ(s->outgoing_dms.load().size(), 0u);
}

// Bob is offline and nothing answers the queued copy, so the send ends as peer_offline.
TEST_F(SendHandler, NoConfirmationMeansPeerOfflineAndNothingLeftBehind) {
  auto s = alice();
  PeerDevice bob{"bob"};
  std::optional<dispatch::Outcome> out;
  run([&](rt::Executor ex) -> rt::Task<void> {
    relay_says_offline(ex, s, bob);
    std::string nick = "bob", text = "hi";
    out = co_await send_dm(s, nick, text, 1, 100ms);
  });
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(),
            cmd::CmdErr("peer_offline",
                        "bob is offline and the relay did not confirm queueing within 5s — not sent. If bob has "
                        "blocked you, has quiet mode on, or is not known to this relay, the relay reports all three "
                        "as this same generic error by design; they cannot be told apart from here."));
  // No relay copy is left tracked once the send gives up.
  EXPECT_EQ(s->relay_copies.size(), 0u);
  EXPECT_TRUE(queued(s).empty()) << "the unwritten envelope was taken back";
  EXPECT_EQ(s->outgoing_dms.load().size(), 0u) << "not sent: nothing is kept to send later";
}

// The whois says offline, but the relay confirms a live delivery, which counts as relayed.
TEST_F(SendHandler, AnOfflineRecipientBackInTimeIsSentWithoutAMailboxConfirmation) {
  auto s = alice();
  PeerDevice bob{"bob"};
  (void)s->acking_devices.learn(bob.key(), {});
  auto taken = std::make_shared<std::vector<ClientMsg>>();
  std::optional<dispatch::Outcome> out;
  run([&](rt::Executor ex) -> rt::Task<void> {
    relay_says_offline(ex, s, bob);
    // Bob came back: the relay delivers live and answers only its success.
    boost::asio::co_spawn(ex, relay_takes_dms(s, taken), boost::asio::detached);
    std::string nick = "bob", text = "hi";
    // The answer comes well within the second allowed.
    out = co_await send_dm(s, nick, text, 7, 1s);
    s->shutdown.trigger();
  });
  ASSERT_TRUE(*out) << out->error().message;
  EXPECT_EQ(**out, CmdResponse(resp::SendRelayed{1, true, true}));
  EXPECT_EQ(taken->size(), 1u);
  // Nothing is waiting in relay_copies once the op succeeded.
  EXPECT_EQ(s->relay_copies.size(), 0u);
  EXPECT_EQ(s->outgoing_dms.on_their_way(), 1u) << "pushed live: kept until bob's daemon acknowledges it";
}

// One flipped bit in the signed prekey's signature must be caught whether bob is listed online or
// offline, and nothing may be queued either way.
TEST_F(SendHandler, AForgedGrantIsRejectedOnlineAndOffline) {
  for (bool online : {true, false}) {
    auto s = alice();
    PeerDevice bob{"bob"};
    auto grant = bob.grant();
    // Only the signature changes; the grant is otherwise bob's real one.
    grant.signed_prekey_sig.bytes[3] ^= 0x40;
    auto out = send(s, c::Target::peer("bob"), "hi", tosk_test::whois_reply(online, {bob.key()}, grant));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), forged_grant_err("bob", "message"));
    EXPECT_EQ(out.error().code, "prekey_grant_rejected");
    EXPECT_TRUE(queued(s).empty()) << "online " << online;
  }
}

// While contacts.dat cannot be read, which device is bob's verified one is
// not known: a message or an invitation to him is refused, as a contact
// change is, rather than sealed to whatever device the relay lists.
TEST_F(SendHandler, NothingGoesToANickWhileTheContactListIsDamaged) {
  // Bob's contact records the verified device, while the relay lists a different one.
  PeerDevice verified{"bob"}, listed{"bob"};
  const std::string key = verified.key().to_hex();
  // The contacts are encoded and then lose their last byte, so the file no longer decodes.
  tosk_protocol::Bytes cut = tosk_protocol::encode(
      tosk_config::contacts::Contacts{{"bob", tosk_config::contacts::Contact{key, key, {}, std::nullopt}}});
  cut.pop_back();
  const auto path = home.tosk_home() / "contacts.dat";
  ASSERT_TRUE(tosk_config::storage::write_file(path, cut, home.env()));
  // Created only after the damaged file is in place.
  auto s = alice();
  auto taken = std::make_shared<std::vector<ClientMsg>>();
  std::optional<dispatch::Outcome> sent, invited;
  run([&](rt::Executor ex) -> rt::Task<void> {
    // Any whois is answered with the listed device and a valid grant for it. So only the damaged
    // contacts can stop the send.
    boost::asio::co_spawn(ex, relay_lists(s, tosk_test::whois_reply(true, {listed.key()}, listed.grant())),
                          boost::asio::detached);
    boost::asio::co_spawn(ex, relay_takes_dms(s, taken), boost::asio::detached);
    std::optional<c::Target> to = c::Target::peer("bob");
    std::string text = "for bob's verified device only";
    sent = co_await message(s, to, text);
    // An invitation goes through the same check as a message.
    invited = co_await send_invite(s, "bob", tosk_protocol::RendezvousHash{});
    s->shutdown.trigger();
  });
  // Both calls are refused with contacts_damaged, and the message names the file's path.
  for (const auto* out : {&*sent, &*invited}) {
    ASSERT_FALSE(*out) << "sent anyway";
    EXPECT_EQ(out->error().code, "contacts_damaged");
    EXPECT_NE(out->error().message.find(path.string()), std::string::npos) << out->error().message;
  }
  EXPECT_TRUE(taken->empty()) << "nothing sealed to the device the relay listed";
  EXPECT_EQ(s->outgoing_dms.on_their_way(), 0u);
  // The damaged file is left exactly as it was.
  EXPECT_EQ(tosk_config::storage::read_file(path), cut);
}

// No device keys and no grant in the reply give no_peer_key.
TEST_F(SendHandler, NoKeyAnywhereIsNoPeerKey) {
  auto s = alice();
  auto out = send(s, c::Target::peer("bob"), "hi", tosk_test::whois_reply(true, {}, std::nullopt));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "no_peer_key");
}

}  // namespace
}  // namespace tosk_daemon::handlers::send
