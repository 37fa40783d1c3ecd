// The dispatcher's gate and the session handlers, called directly the way
// the socket server and the cockpit call them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay_capture.h"
#include "state_fixture.h"
#include "tosk_config/credentials.h"
#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/handlers/session.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/testing/keys.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {
namespace {

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using tosk_protocol::wire::WireEvent;

// Drives the dispatcher directly on a fixture state (st, made by make_state, with coroutines run
// by run). Callers are built here with a label or without one, always with origin Socket.
class SessionHandlers : public state::testing::StateFixture {
 protected:
  // No label marks the caller as a human.
  caller::CallerCtx human() { return caller::CallerCtx{std::nullopt, std::string("tosk"), caller::origin::Socket{}}; }
  caller::CallerCtx agent(std::string label) {
    return caller::CallerCtx{std::move(label), std::string("tosk"), caller::origin::Socket{}};
  }

  // Runs one command through the dispatcher's gate and handler.
  dispatch::Outcome call(caller::CallerCtx who, c::Cmd cmd) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor) -> rt::Task<void> { out = co_await dispatch::run_command(st, who, cmd); });
    // If the coroutine never set an outcome, this returns an error coded "test". Assertions on it
    // then fail instead of reading an empty optional.
    return out.value_or(std::unexpected(cmd::CmdErr("test", "no outcome")));
  }
};

// A local record whose text sits in a LobbyMemberOnline event, with time, sequence and
// conversation set by hand. Snapshot order can then be read back through the text.
EventRecord record_at(std::string convo, std::uint64_t ts, std::uint64_t seq, std::string text) {
  EventRecord r = EventRecord::local(WireEvent::LobbyMemberOnline{std::move(text)}, ts);
  r.seq = seq;
  r.convo = std::move(convo);
  return r;
}

TEST_F(SessionHandlers, StatusBeforeSignIn) {
  make_state();
  auto out = call(human(), c::Status{});
  ASSERT_TRUE(out);
  const auto& s = out->get_if<resp::Status>()->value;
  EXPECT_EQ(s.nick, "anon");
  EXPECT_EQ(s.relay, "down");
  EXPECT_FALSE(s.authenticated);
  EXPECT_FALSE(s.auth_error);
  EXPECT_FALSE(s.flux);
  EXPECT_FALSE(s.focus);
  EXPECT_TRUE(s.rooms.empty());
}

TEST_F(SessionHandlers, StatusReportsFocusFluxAndSignIn) {
  tosk_config::Config cfg;
  cfg.nick = "alice";
  make_state(cfg);
  // Flux, sign-in status and focus are set directly on the state. Status must report each of them
  // as set.
  st->set_flux(tosk_protocol::u128{42});
  st->auth.set_status(state::types::auth_status::Authenticated{"alice"});
  run([&](rt::Executor) -> rt::Task<void> { co_await st->focus.set(state::types::FocusTarget::peer("bob")); });
  auto out = call(human(), c::Status{});
  ASSERT_TRUE(out);
  const auto& s = out->get_if<resp::Status>()->value;
  EXPECT_EQ(s.nick, "alice");
  EXPECT_TRUE(s.authenticated);
  EXPECT_EQ(s.flux, tosk_protocol::u128{42});
  ASSERT_TRUE(s.focus);
  EXPECT_EQ(s.focus->peer, "bob");
  EXPECT_FALSE(s.focus->room);
}

TEST_F(SessionHandlers, LogoutThenStatusShowsTheReason) {
  tosk_config::Config cfg;
  cfg.nick = "alice";
  make_state(cfg);
  // The configured nick "alice" is dropped by the sign-out. Status then shows "anon" together with
  // the sign-out reason.
  auto bye = call(human(), c::Logout{});
  ASSERT_TRUE(bye) << bye.error().message;
  EXPECT_EQ(*bye, CmdResponse(resp::Logout{true}));
  const auto status = call(human(), c::Status{});
  ASSERT_TRUE(status);
  const auto& s = status->get_if<resp::Status>()->value;
  EXPECT_EQ(s.nick, "anon");
  EXPECT_FALSE(s.authenticated);
  EXPECT_EQ(s.auth_error, "signed out — run `tosk login`");
}

TEST_F(SessionHandlers, LoginRefusesBadInputAndChangesNothing) {
  make_state();
  struct Case {
    c::Login login;
    cmd::CmdErr want;
  };
  const Case cases[] = {
      {{"   ", "tok"}, cmd::CmdErr("bad_nick", "nick must not be empty")},
      {{"al ice", "tok"}, cmd::CmdErr("bad_nick", "`al ice` is not a valid nick: nick may only contain a-z, 0-9, _ and -")},
      {{"../x", "tok"}, cmd::CmdErr("bad_nick", "`../x` is not a valid nick: nick may only contain a-z, 0-9, _ and -")},
      {{"alice", ""}, cmd::CmdErr("no_token", "relay token required — run `tosk login`")},
      // Stored, it would make a credentials.dat the next start cannot read.
      {{"alice", std::string(tosk_config::credentials::credentials_file_limit / 2, 't')},
       cmd::CmdErr("bad_token", "a relay token is at most 16384 bytes — paste the key `tosk login` shows")},
  };
  // Each case is refused with its exact error. The checks after the loop show that no attempt left
  // a nick, a token, an auth change or a queued relay frame behind.
  for (const auto& k : cases) {
    auto out = call(human(), k.login);
    ASSERT_FALSE(out) << k.login.nick;
    EXPECT_EQ(out.error(), k.want) << k.login.nick;
  }
  EXPECT_FALSE(st->nick());
  EXPECT_FALSE(st->session_token());
  EXPECT_TRUE(std::holds_alternative<state::types::auth_status::Idle>(st->auth.status()));
  run([&](rt::Executor) -> rt::Task<void> { EXPECT_EQ(co_await st->outbox->pending_count(), 0u); });
}

TEST_F(SessionHandlers, LoginStoresTheSessionAndQueuesOneIdentify) {
  make_state();
  // The surrounding spaces are trimmed, so the answer and the stored nick are "alice".
  auto out = call(human(), c::Login{"  alice ", "tok-1"});
  ASSERT_TRUE(out) << out.error().message;
  // Only "queued": the relay's verdict comes later as a sign-in event.
  EXPECT_EQ(*out, CmdResponse(resp::Login{true, "alice"}));
  EXPECT_EQ(st->nick(), "alice");
  EXPECT_EQ(st->session_token(), "tok-1");
  EXPECT_TRUE(std::holds_alternative<state::types::auth_status::InProgress>(st->auth.status()));
  run([&](rt::Executor) -> rt::Task<void> {
    // The identify went out under the id handed out just before this one.
    const std::uint64_t op = st->outbox->next_op_id().value - 1;
    // Collects the frames written towards the relay. Exactly one Identify, carrying the token,
    // must have been written.
    const auto frames = co_await tosk_test::drain_written(st);
    const tosk_protocol::signaling::ClientMsg identify(tosk_protocol::signaling::client::Identify{"tok-1"});
    EXPECT_EQ(frames, std::vector<tosk_protocol::Bytes>{tosk_test::frame_of(op, identify)});
  });
}

// The nick names the inbox folder and is what sealed mail is addressed to:
// a capital typed at sign-in must not survive into either.
TEST_F(SessionHandlers, LoginStoresTheNickInItsNormalForm) {
  make_state();
  // With remember_login set, the nick is also written to the config. Reloading it from the same
  // environment shows the normal form " Bob " → "bob".
  st->update_cfg([](tosk_config::Config& c) { c.remember_login = true; });
  auto out = call(human(), c::Login{" Bob ", "tok-b"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, CmdResponse(resp::Login{true, "bob"}));
  EXPECT_EQ(st->nick(), "bob");
  EXPECT_EQ(tosk_config::Config::load_or_default(st->env).nick, "bob");
}

// Answers the first relay operation with `reply` once it is queued, after
// checking what was written for it.
rt::Task<void> answer_whois(std::shared_ptr<state::DaemonState> st, std::string asked_for,
                            state::types::WhoisOpReply reply) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The handler runs on the same executor. This loop yields until the op is both registered and
  // queued in the outbox before it inspects anything.
  while (st->pending_ops.size() == 0 || co_await st->outbox->pending_count() == 0) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  const std::uint64_t op = st->pending_ops.ids().front();
  const auto frames = co_await tosk_test::drain_written(st);
  const tosk_protocol::signaling::ClientMsg ask(tosk_protocol::signaling::client::Whois{std::move(asked_for)});
  EXPECT_EQ(frames, std::vector<tosk_protocol::Bytes>{tosk_test::frame_of(op, ask)});
  // Delivering the reply must match the pending op. That resumes the handler's wait with this
  // reply.
  EXPECT_TRUE(co_await st->deliver_op_reply(tosk_protocol::signaling::OpId{op}, std::move(reply)));
}

TEST_F(SessionHandlers, WhoisAsksForTheLowerCaseNickAndEchoesTheTypedOne) {
  make_state();
  const auto peer = tosk_protocol::testing::key_of(0xab);
  const auto device = tosk_protocol::testing::key_of(0x01);
  state::types::WhoisOpReply reply;
  reply.online = true;
  reply.last_seen = 1700000000;
  reply.peer_key = peer;
  reply.device_keys = {device, peer};
  std::optional<dispatch::Outcome> out;
  run([&](rt::Executor ex) -> rt::Task<void> {
    // Spawned before the handler runs, so it is already waiting when the Whois op gets queued.
    boost::asio::co_spawn(ex, answer_whois(st, "bob", reply), boost::asio::detached);
    // Built before the await: g++ 12 mishandles temporaries inside co_await.
    auto who = human();
    c::Cmd ask(c::Whois{" Bob"});
    out = co_await dispatch::run_command(st, std::move(who), std::move(ask));
  });
  // Requires both an outcome and a success. Otherwise it prints the handler's error, or "no
  // outcome".
  ASSERT_TRUE(out && *out) << (out ? out->error().message : "no outcome");
  // The answer echoes " Bob" exactly as typed, leading space included, while the relay was asked
  // about "bob". Keys come back as hex.
  resp::Whois want{" Bob", true, 1700000000, peer.to_hex(), {device.to_hex(), peer.to_hex()}};
  EXPECT_EQ(**out, CmdResponse(want));
}

TEST_F(SessionHandlers, WhoisRefusesABadNickWithoutAskingTheRelay) {
  make_state();
  auto out = call(human(), c::Whois{"b ob"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), cmd::CmdErr("bad_nick", "`b ob` is not a valid nick: nick may only contain a-z, 0-9, _ and -"));
  // Refused during validation, so no relay operation was ever opened.
  EXPECT_EQ(st->pending_ops.size(), 0u);
}

TEST_F(SessionHandlers, WhoamiAndIdCardNameThisDevice) {
  make_state();
  const auto key = st->our_peer_key();
  auto who = call(human(), c::Whoami{});
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, CmdResponse(resp::Whoami{"anon", tosk_protocol::short_fingerprint(key), std::nullopt}));
  auto card = call(human(), c::IdCard{});
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, CmdResponse(resp::IdCard{"anon", key.to_hex()}));
  // The full peer key as hex is 64 characters, which means a 32-byte key.
  EXPECT_EQ(card->get_if<resp::IdCard>()->peer_key_hex.size(), 64u);
}

TEST_F(SessionHandlers, EventsSnapshotMergesConversationsByTimeThenSequence) {
  make_state();
  st->backlog.push("@bob", record_at("@bob", 20, 5, "b20"));
  st->backlog.push("@bob", record_at("@bob", 30, 1, "b30"));
  st->backlog.push("bbs", record_at("bbs", 20, 2, "x20"));
  st->backlog.push("bbs", record_at("bbs", 10, 9, "x10"));
  auto out = call(human(), c::EventsSnapshot{});
  ASSERT_TRUE(out);
  std::vector<std::string> order;
  for (const auto& r : out->get_if<resp::EventsSnapshot>()->records) {
    order.push_back(r.event.get_if<WireEvent::LobbyMemberOnline>()->value);
  }
  // Records are sorted by time first. At time 20, "x20" (seq 2) comes before "b20" (seq 5), so
  // sequence breaks ties across conversations.
  EXPECT_EQ(order, (std::vector<std::string>{"x10", "x20", "b20", "b30"}));
}

TEST_F(SessionHandlers, SnapshotCarriesContactsAndRecentEvents) {
  make_state();
  st->contacts.insert("bob", tosk_config::contacts::Contact{});
  st->backlog.push("@bob", record_at("@bob", 1, 1, "one"));
  st->backlog.push("@bob", record_at("@bob", 2, 2, "two"));
  auto out = call(human(), c::Snapshot{});
  ASSERT_TRUE(out);
  const auto& s = out->get_if<resp::Snapshot>()->value;
  EXPECT_EQ(s.contacts, std::vector<std::string>{"bob"});
  ASSERT_EQ(s.recent.size(), 1u);
  // Only one conversation has records. Its events keep the order in which they were pushed.
  ASSERT_EQ(s.recent.at("@bob").size(), 2u);
  EXPECT_EQ(s.recent.at("@bob")[1], WireEvent(WireEvent::LobbyMemberOnline{"two"}));
  EXPECT_EQ(s.fingerprint, tosk_protocol::short_fingerprint(st->our_peer_key()));
}

TEST_F(SessionHandlers, StreamCommandsAwayFromASocketChangeNothing) {
  make_state();
  struct Case {
    c::Cmd cmd;
    CmdResponse want;
  };
  // Called with no socket behind them, Subscribe still answers true, while Attach and
  // AttachRecords answer with false first fields. Hello only echoes the label.
  const Case cases[] = {
      {c::Subscribe{}, resp::Subscribed{true}},
      {c::Attach{true}, resp::AttachResult{false, false, std::nullopt}},
      {c::AttachRecords{}, resp::AttachResult{false, false, std::nullopt}},
      {c::Detach{}, resp::Detached{true}},
      {c::Hello{"bot", "tosk", "0.42.28"}, resp::Hello{"bot"}},
      {c::Hello{std::nullopt, "tosk", "0.42.28"}, resp::Hello{std::nullopt}},
  };
  for (const auto& k : cases) {
    auto out = call(human(), k.cmd);
    ASSERT_TRUE(out) << k.cmd.name();
    EXPECT_EQ(*out, k.want) << k.cmd.name();
  }
}

TEST_F(SessionHandlers, PolicyPromptsListAndDecide) {
  make_state();
  // Opening a prompt directly hands out token "p1".
  auto p = *st->approvals->open("agentx", "whoami", tosk_policy::capability::Capability::read);
  auto list = call(human(), c::PolicyPending{});
  ASSERT_TRUE(list);
  const auto& prompts = list->get_if<resp::PolicyPending>()->prompts;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], (tosk_protocol::PolicyPrompt{"p1", "agentx", "read", "whoami"}));
  EXPECT_EQ(*call(human(), c::PolicyDecide{p.token, true}), CmdResponse(resp::PolicyDecided{true}));
  // A second decision on the same token returns false, as does a decision on a token that was
  // never handed out.
  EXPECT_EQ(*call(human(), c::PolicyDecide{p.token, true}), CmdResponse(resp::PolicyDecided{false}));
  EXPECT_EQ(*call(human(), c::PolicyDecide{"p99", false}), CmdResponse(resp::PolicyDecided{false}));
}

TEST_F(SessionHandlers, ShutdownFiresTheSignalForAHumanOnly) {
  make_state();
  auto refused = call(agent("name"), c::Shutdown{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "policy_denied");
  EXPECT_EQ(refused.error().message,
            "agent 'name' is not permitted to do this (capability admin denied by built-in defaults)");
  EXPECT_FALSE(st->shutdown.fired());
  EXPECT_EQ(*call(human(), c::Shutdown{}), CmdResponse(resp::ShuttingDown{true}));
  EXPECT_TRUE(st->shutdown.fired());
}

TEST_F(SessionHandlers, GateUsesTheFocusForAnUntargetedSend) {
  make_state();
  // Built-in agents must ask before creating a room, and may not write to
  // the board; a send with no target takes its capability from the focus.
  auto confirm = call(agent("bot"), c::RoomNew{});
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().code, "policy_confirm_required");
  EXPECT_EQ(confirm.error().message,
            "room.create needs a human's approval, and no prompt can be raised for this caller");

  // A room focus with an empty name maps an untargeted Send to the send.bbs capability, which is
  // denied.
  run([&](rt::Executor) -> rt::Task<void> { co_await st->focus.set(state::types::FocusTarget::room("")); });
  auto to_board = call(agent("bot"), c::Send{});
  ASSERT_FALSE(to_board);
  EXPECT_EQ(to_board.error().code, "policy_denied");
  EXPECT_NE(to_board.error().message.find("send.bbs"), std::string::npos);

  run([&](rt::Executor) -> rt::Task<void> { co_await st->focus.set(state::types::FocusTarget::peer("bob")); });
  // No relay round trip: the handler answers at once.
  st->update_cfg([](tosk_config::Config& c) {
    c.nick = "alice";
    c.dm_relay = false;
  });
  auto dm = call(agent("bot"), c::Send{});
  ASSERT_FALSE(dm);
  // The focus is now a peer and dm_relay is off. The gate allows send.dm, and the handler fails at
  // delivery instead.
  EXPECT_EQ(dm.error().code, "p2p_unreachable") << "send.dm is allowed, so the handler ran";
}

// Without a nick a send is refused as signed out only when nothing can sign
// in: a daemon holding a token learns its nick from the relay, and a tunnel
// may carry the message meanwhile. A sign-out leaves no token.
TEST_F(SessionHandlers, ASendWithoutANickIsRefusedOnlyWhenNothingCanSignIn) {
  // Three stages: no token gives auth_required; a token from the environment gets past the sign-in
  // check; sign_out removes the token again.
  const c::Cmd hi = c::Send{"hi", c::Target::peer("bob")};
  make_state();
  auto none = call(human(), hi);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "auth_required");

  tosk_config::Config relay_off;
  relay_off.dm_relay = false;
  make_state(relay_off, {{"TOSK_RELAY_TOKEN", "tok"}});
  auto with_token = call(human(), hi);
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error().code, "p2p_unreachable") << "past the sign-in check";

  ASSERT_TRUE(st->sign_out());
  auto signed_out = call(human(), hi);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "auth_required");
}

TEST_F(SessionHandlers, TrustedCallerPassesTheGate) {
  make_state();
  // The trusted caller passes the gate even for Shutdown, which a labelled agent is refused.
  EXPECT_TRUE(call(caller::CallerCtx::trusted(), c::Shutdown{}));
}

}  // namespace
}  // namespace tosk_daemon::handlers
