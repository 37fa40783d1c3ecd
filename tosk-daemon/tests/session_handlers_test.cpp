// The dispatcher's gate and the session handlers, called directly the way
// the socket server and the cockpit call them.
#include <gtest/gtest.h>

#include "state_fixture.h"
#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/handlers/session.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::handlers {
namespace {

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using tosk_protocol::wire::WireEvent;

class SessionHandlers : public state::testing::StateFixture {
 protected:
  caller::CallerCtx human() { return caller::CallerCtx{std::nullopt, std::string("tosk"), caller::origin::Socket{}}; }
  caller::CallerCtx agent(std::string label) {
    return caller::CallerCtx{std::move(label), std::string("tosk"), caller::origin::Socket{}};
  }

  // Runs one command through the dispatcher's gate and handler.
  dispatch::Outcome call(caller::CallerCtx who, c::Cmd cmd) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor) -> rt::Task<void> { out = co_await dispatch::run_command(st, who, cmd); });
    return out.value_or(std::unexpected(cmd::CmdErr("test", "no outcome")));
  }
};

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

TEST_F(SessionHandlers, WhoamiAndIdCardNameThisDevice) {
  make_state();
  const auto key = st->our_peer_key();
  auto who = call(human(), c::Whoami{});
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, CmdResponse(resp::Whoami{"anon", tosk_protocol::short_fingerprint(key), std::nullopt}));
  auto card = call(human(), c::IdCard{});
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, CmdResponse(resp::IdCard{"anon", key.to_hex()}));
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
  auto p = st->approvals->open("agentx", "whoami", tosk_policy::capability::Capability::read);
  auto list = call(human(), c::PolicyPending{});
  ASSERT_TRUE(list);
  const auto& prompts = list->get_if<resp::PolicyPending>()->prompts;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], (tosk_protocol::PolicyPrompt{"p1", "agentx", "read", "whoami"}));
  EXPECT_EQ(*call(human(), c::PolicyDecide{p.token, true}), CmdResponse(resp::PolicyDecided{true}));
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
  EXPECT_EQ(confirm.error().message, "room.create requires approval; run `tosk approve` from a shell");

  run([&](rt::Executor) -> rt::Task<void> { co_await st->focus.set(state::types::FocusTarget::room("")); });
  auto to_board = call(agent("bot"), c::Send{});
  ASSERT_FALSE(to_board);
  EXPECT_EQ(to_board.error().code, "policy_denied");
  EXPECT_NE(to_board.error().message.find("send.bbs"), std::string::npos);

  run([&](rt::Executor) -> rt::Task<void> { co_await st->focus.set(state::types::FocusTarget::peer("bob")); });
  auto dm = call(agent("bot"), c::Send{});
  ASSERT_FALSE(dm);
  EXPECT_EQ(dm.error().code, "not_available") << "send.dm is allowed, so the handler ran";
}

TEST_F(SessionHandlers, TrustedCallerPassesTheGate) {
  make_state();
  EXPECT_TRUE(call(caller::CallerCtx::trusted(), c::Shutdown{}));
}

}  // namespace
}  // namespace tosk_daemon::handlers
