// The lobby, board, claim, focus, quiet, preference and door-policy handlers
// against a real daemon state, with the relay played by applying effects.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay_capture.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/handlers/board.h"
#include "tosk_daemon/handlers/lobby.h"
#include "tosk_daemon/handlers/settings.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::handlers {
namespace {

using namespace std::chrono_literals;
using react::effect::Effects;
using state::DaemonState;
using state::testing::StateFixture;
using tosk_protocol::CmdResponse;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
using tosk_protocol::wire::WireEvent;
namespace fx = react::effect::fx;
namespace client = tosk_protocol::signaling::client;
namespace resp = tosk_protocol::resp;
using StatePtr = std::shared_ptr<DaemonState>;

// Dereferences `try_new` without a check, so use it only with literal nicks that are valid.
tosk_protocol::Nick nick(std::string_view n) { return *tosk_protocol::Nick::try_new(n); }

// Effects built outside coroutine bodies: g++ 12 cannot keep the array of a
// braced list alive across a suspension point.
template <class... E>
Effects effects_of(E... e) {
  // The fold pushes the effects in argument order.
  Effects out;
  (out.push_back(react::effect::Effect(std::move(e))), ...);
  return out;
}

ClientMsg msg_of(const tosk_protocol::Bytes& frame) {
  // Unframes a written frame and decodes its ClientEnvelope, keeping only the message. Both
  // dereferences assume a well-formed frame.
  auto payload = tosk_protocol::compress::unframe(frame);
  return tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload)->msg;
}

// Plays the relay for one operation: waits for it, reads what was written,
// and applies the effects `answer` makes of it.
template <class F>
rt::Task<void> relay_answers(StatePtr st, std::shared_ptr<std::vector<ClientMsg>> sent, F answer) {
  while (st->pending_ops.size() == 0) (void)co_await rt::sleep_for(1ms);
  // The loop above polls every 1 ms until the handler has registered its operation. The first
  // pending id is the one the answer must name.
  const OpId op{st->pending_ops.ids().front()};
  // Draining after the op exists ensures the request frame is among those read.
  const auto frames = co_await tosk_test::drain_written(st);
  for (const auto& f : frames) sent->push_back(msg_of(f));
  // The effects carry `op`, so applying them completes the handler that waits on it.
  auto effects = answer(op);
  co_await react::apply(st, std::move(effects));
}

class Handlers : public StateFixture {
 protected:
  // Runs `command` while the relay answers with `answer(op)`; what was sent
  // lands in `sent`.
  template <class C, class F>
  dispatch::Outcome call_answered(StatePtr s, C command, F answer) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor ex) -> rt::Task<void> {
      // The relay coroutine is spawned before the handler is awaited, so it is already polling
      // when the operation appears. It shares `sent` with the fixture.
      boost::asio::co_spawn(ex, relay_answers(s, sent, answer), boost::asio::detached);
      out = co_await handle(s, std::move(command));
    });
    return *out;
  }
  template <class C>
  dispatch::Outcome call(StatePtr s, C command) {
    std::optional<dispatch::Outcome> out;
    // With no relay playing along, this suits only commands that finish without a relay answer or
    // are refused before sending.
    run([&](rt::Executor) -> rt::Task<void> { out = co_await handle(s, std::move(command)); });
    return *out;
  }
  // Drains what the state has written so far. Tests compare the result with an exact list to show
  // that nothing, or exactly one message, went out.
  std::vector<ClientMsg> written(StatePtr s) {
    std::vector<ClientMsg> out;
    run([&](rt::Executor) -> rt::Task<void> {
      const auto frames = co_await tosk_test::drain_written(s);
      for (const auto& f : frames) out.push_back(msg_of(f));
    });
    return out;
  }

  // Held through a shared_ptr because the detached relay coroutine writes into it. Loops clear it
  // before each case.
  std::shared_ptr<std::vector<ClientMsg>> sent = std::make_shared<std::vector<ClientMsg>>();
};

// ---- lobbies -------------------------------------------------------------

TEST(LobbyRefusal, TextsPerReason) {
  struct Case {
    bool cohort;
    std::string reason;
    std::string text;
  };
  // Thread refusals have their own texts for not_permitted and not_found. Other reasons, and
  // cohort refusals other than not_found, fall back to "the relay refused ...: <reason>".
  const std::vector<Case> cases = {
      {false, "not_permitted", "not allowed to join the lobby for thread #5"},
      {false, "not_found",
       "no lobby for thread #5 — it is not on the public board (a cohort board thread has no lobby of its own; "
       "the cohort has one standing room: `tosk lobby join cohort/<id>`)"},
      {false, "full", "the relay refused the lobby join for thread #5: full"},
      {true, "not_found", "no lobby for cohort 5 — it does not exist, or you are not a member"},
      {true, "not_permitted", "the relay refused the cohort lobby join for cohort 5: not_permitted"},
  };
  for (const auto& c : cases) {
    auto err = c.cohort ? lobby::cohort_lobby_refusal(5, c.reason) : lobby::lobby_refusal(5, c.reason);
    EXPECT_EQ(err, cmd::CmdErr("lobby_join_refused", c.text));
  }
}

TEST_F(Handlers, JoiningTheActiveThreadSendsNothing) {
  auto s = make_state();
  // Puts the state in thread 4's lobby with alice and bob, so the join below is answered from
  // state.
  auto join = effects_of(fx::ThreadLobbyJoined{{{nick("alice"), 1}, {nick("bob"), 2}}, 4});
  run([&](rt::Executor) -> rt::Task<void> { co_await react::apply(s, std::move(join)); });
  auto r = call(s, c::LobbyJoin{4});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, CmdResponse(resp::LobbyJoined{"#4", 4, {"alice", "bob"}, true}));
  // Rejoining the active thread writes nothing to the relay.
  EXPECT_TRUE(written(s).empty());
}

TEST_F(Handlers, AJoinWithoutAnswerIsAcceptedAndAnOldErrorIsIgnored) {
  auto s = make_state();
  std::optional<dispatch::Outcome> r;
  // Time-stamped 1 s before the join starts. The assertions show that an error older than the join
  // does not count as its answer.
  const state::LobbyError old{"not_found", std::chrono::steady_clock::now() - 1s};
  run([&](rt::Executor) -> rt::Task<void> {
    {
      auto slot = co_await s->lobby_error.lock();
      *slot = old;
    }
    // With no relay answer within 60 ms, the join is reported as accepted rather than failed.
    r = co_await lobby::join_thread(s, 6, 60ms);
  });
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, CmdResponse(resp::LobbyJoinAccepted{true, 6}));
  // The join request was still written exactly once.
  EXPECT_EQ(written(s), std::vector<ClientMsg>{ClientMsg(client::ThreadLobbyJoin{6})});
}

// The relay's answer arrives once the join's request is queued (more than
// `queued` operations).
rt::Task<void> relay_then(StatePtr s, Effects effects, std::size_t queued) {
  for (;;) {
    // Polls the outbox every 1 ms until more than `queued` requests wait. Only then does it apply
    // the relay's answer, so the answer cannot land before the request it answers.
    const std::size_t now_queued = co_await s->outbox->pending_count();
    if (now_queued > queued) break;
    (void)co_await rt::sleep_for(1ms);
  }
  co_await react::apply(s, std::move(effects));
}

TEST_F(Handlers, AJoinEndsJoinedOrRefused) {
  auto s = make_state();
  std::optional<dispatch::Outcome> joined, refused;
  auto join = effects_of(fx::CohortLobbyJoined{{{nick("alice"), 1}}, 7});
  auto refusal = effects_of(fx::NoteLobbyError{"not_found"});
  run([&](rt::Executor ex) -> rt::Task<void> {
    {
      // The link is marked Connected before either join.
      auto link = co_await s->relay_state.lock();
      *link = state::RelayLinkState::Connected;
    }
    // A threshold of 0 fires the cohort join's answer as soon as its request is queued.
    boost::asio::co_spawn(ex, relay_then(s, std::move(join), 0),
                          boost::asio::detached);
    joined = co_await lobby::join_cohort(s, 7, 2s);
    // A snapshot taken after the first join, so the refusal waits for the thread join's own
    // request rather than firing on one still queued from before.
    const std::size_t queued = co_await s->outbox->pending_count();
    boost::asio::co_spawn(ex, relay_then(s, std::move(refusal), queued),
                          boost::asio::detached);
    refused = co_await lobby::join_thread(s, 999, 2s);
  });
  ASSERT_TRUE(*joined);
  EXPECT_EQ(**joined, CmdResponse(resp::CohortLobbyJoined{"c#7", 7, {"alice"}, true}));
  ASSERT_FALSE(*refused);
  // The not_found note is turned into the thread refusal text for 999.
  EXPECT_EQ(refused->error(), lobby::lobby_refusal(999, "not_found"));
}

TEST_F(Handlers, LeavingPublishesResetOnlyForAThreadLobby) {
  for (const bool thread : {true, false}) {
    // A fresh state for each lobby kind.
    auto s = make_state();
    std::vector<WireEvent> evs;
    std::optional<dispatch::Outcome> r;
    auto join = thread ? effects_of(fx::ThreadLobbyJoined{{}, 3}) : effects_of(fx::CohortLobbyJoined{{}, 3});
    run([&](rt::Executor ex) -> rt::Task<void> {
      co_await react::apply(s, std::move(join));
      // The subscriber starts after the join, so only the leave's events are captured.
      tosk_test::Published pub(*s, ex);
      r = co_await handle(s, c::LobbyLeave{});
      evs = pub.events();
    });
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, CmdResponse(resp::LobbyLeft{3}));
    std::vector<WireEvent> lobby_events;
    for (auto& e : evs) {
      if (e.is<WireEvent::LobbyReset>() || e.is<WireEvent::LobbyCurrent>()) lobby_events.push_back(e);
    }
    std::vector<WireEvent> want;
    // Only a thread lobby publishes LobbyReset for its id. Both kinds then publish a LobbyCurrent
    // with no lobby.
    if (thread) want.push_back(WireEvent(WireEvent::LobbyReset{{3}}));
    want.push_back(WireEvent(WireEvent::LobbyCurrent{{std::nullopt}}));
    EXPECT_EQ(lobby_events, want) << thread;
    // The leave message sent to the relay matches the lobby kind.
    const ClientMsg leave = thread ? ClientMsg(client::ThreadLobbyLeave{}) : ClientMsg(client::CohortLobbyLeave{});
    EXPECT_EQ(written(s), std::vector<ClientMsg>{leave});
  }
}

TEST_F(Handlers, OutsideALobbyLeaveAndCurrentFail) {
  auto s = make_state();
  // LobbyCurrent's refusal adds a hint that LobbyLeave's does not.
  EXPECT_EQ(call(s, c::LobbyLeave{}).error(), cmd::CmdErr("not_in_lobby", "not in a lobby"));
  EXPECT_EQ(call(s, c::LobbyCurrent{}).error(),
            cmd::CmdErr("not_in_lobby",
                        "not in a lobby — `tosk lobby join <thread-id>` or `tosk lobby join cohort/<id>`"));
}

// ---- board ---------------------------------------------------------------

TEST_F(Handlers, BbsListAsksForTwentyOrTheGivenLimit) {
  // Covers no limit and a limit of 5. With no limit, the request asks the relay for 20.
  for (const std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(5)}) {
    auto s = make_state();
    sent->clear();
    auto r = call_answered(s, c::BbsList{limit, 9}, [](OpId op) { return effects_of(fx::DeliverBbsThreads{{}, op}); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, CmdResponse(resp::BbsList{}));
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0], ClientMsg(client::BbsList{limit.value_or(20), 9}));
  }
}

TEST_F(Handlers, BoardWritesAnswerThePostId) {
  auto s = make_state();
  // The text kind "reply" is sent as BbsTargetKind::Reply. The relay's post id 4 becomes the
  // response.
  auto r = call_answered(s, c::BbsUpvote{"reply", 4}, [](OpId op) { return effects_of(fx::DeliverBbsPost{op, 4}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, CmdResponse(resp::BbsPosted{4}));
  EXPECT_EQ((*sent)[0], ClientMsg(client::BbsUpvote{tosk_protocol::BbsTargetKind::Reply, 4}));

  // "post" is not a valid kind. The refusal happens before anything is written.
  auto bad = call(s, c::BbsDelete{"post", 4});
  EXPECT_EQ(bad.error(), cmd::CmdErr("bad_arg", "kind must be 'thread' or 'reply', got post"));
  EXPECT_TRUE(written(s).empty());

  // Subscribing is answered "sent" without waiting for the relay, so a plain `call` suffices.
  auto sub = call(s, c::BbsSubscribe{3});
  ASSERT_TRUE(sub);
  EXPECT_TRUE(std::get<resp::Sent>(sub->value).sent);
  EXPECT_EQ(written(s), std::vector<ClientMsg>{ClientMsg(client::BbsSubscribe{3})});
}

// ---- claims --------------------------------------------------------------

TEST_F(Handlers, ClaimKeyAndLifetime) {
  struct Case {
    std::size_t key_len;
    std::optional<std::uint32_t> ttl;
    std::uint32_t sent_ttl;
  };
  // A 128-byte key with no ttl is sent with 1800. A ttl of 100000 is capped to 86400. A ttl of 0
  // is sent as 0.
  for (const Case c : {Case{128, std::nullopt, 1800}, Case{1, 100000, 86400}, Case{3, 0, 0}}) {
    auto s = make_state();
    sent->clear();
    const std::string k(c.key_len, 'k');
    auto r = call_answered(s, c::Claim{k, c.ttl, false},
                           [k](OpId op) { return effects_of(fx::DeliverClaim{k, "alice", 99, true, op}); });
    ASSERT_TRUE(r);
    auto& claim = std::get<resp::Claim>(r->value);
    EXPECT_TRUE(claim.granted);
    EXPECT_FALSE(claim.released);
    EXPECT_EQ(claim.holder, "alice");
    EXPECT_EQ(claim.expires_ts, 99);
    EXPECT_EQ((*sent)[0], ClientMsg(client::Claim{k, c.sent_ttl}));
  }
  auto s = make_state();
  // 129 bytes is one past the limit, and an empty key is refused too. Neither is written.
  EXPECT_EQ(call(s, c::Claim{std::string(129, 'k'), std::nullopt, false}).error(),
            cmd::CmdErr("invalid", "claim key exceeds 128 bytes"));
  EXPECT_EQ(call(s, c::Claim{"", std::nullopt, false}).error(), cmd::CmdErr("invalid", "claim key must not be empty"));
  EXPECT_TRUE(written(s).empty());

  sent->clear();
  // The release flag sends ClaimRelease instead of Claim. The answer carries no holder and is
  // reported as released.
  auto released = call_answered(s, c::Claim{"build", std::nullopt, true},
                                [](OpId op) { return effects_of(fx::DeliverClaim{"build", std::nullopt, 0, false, op}); });
  ASSERT_TRUE(released);
  EXPECT_TRUE(std::get<resp::Claim>(released->value).released);
  EXPECT_EQ((*sent)[0], ClientMsg(client::ClaimRelease{"build"}));
}

// ---- focus, quiet, preferences --------------------------------------------

TEST_F(Handlers, FocusOnAnUnknownRoomTextFocusesAPeer) {
  auto s = make_state();
  // "nowhere" is not a joined room, so the target falls back to a peer of that name.
  auto r = call(s, c::Focus{tosk_protocol::cmd::Target::room("nowhere")});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<resp::Focused>(r->value).value.target, tosk_protocol::FocusTarget::of_peer("nowhere"));
  const auto want = state::types::FocusTarget::peer("nowhere");
  auto join = effects_of(fx::ThreadLobbyJoined{{}, 2});
  run([&](rt::Executor) -> rt::Task<void> {
    EXPECT_EQ(co_await s->focus.get(), want);
    co_await react::apply(s, std::move(join));
  });
  // Once thread 2's lobby is joined, "#2" resolves to a room.
  auto lobby = call(s, c::Focus{tosk_protocol::cmd::Target::room("#2")});
  EXPECT_EQ(std::get<resp::Focused>(lobby->value).value.target, tosk_protocol::FocusTarget::of_room("#2"));
}

TEST_F(Handlers, QuietWithoutAValueStoresTrue) {
  auto s = make_state();
  // A Quiet with no value stores true. A later explicit false overwrites it.
  EXPECT_EQ(*call(s, c::Quiet{}), CmdResponse(resp::QuietSet{true}));
  EXPECT_EQ(*call(s, c::Quiet{false}), CmdResponse(resp::QuietSet{false}));
  run([&](rt::Executor) -> rt::Task<void> { EXPECT_FALSE(co_await s->quiet.get()); });
}

std::string file_text(const std::filesystem::path& p) {
  // Reads the whole file as bytes. A missing file yields an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Handlers, PrefsSetRefusesAPlainServerAndSavesNothing) {
  auto s = make_state();
  // Makes sure config.dat exists with content, so later comparisons mean "unchanged".
  ASSERT_TRUE(call(s, c::PrefsSet{{std::nullopt, std::nullopt, false, std::nullopt}}));
  const auto cfg_file = home.tosk_home() / "config.dat";
  const std::string before = file_text(cfg_file);
  ASSERT_FALSE(before.empty());

  auto r = call(s, c::PrefsSet{{"ws://x.example/ws", std::nullopt, true, std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "config");
  EXPECT_EQ(file_text(cfg_file), before);
  EXPECT_FALSE(s->cfg().dm_relay);

  auto ok = call(s, c::PrefsSet{{"wss://relay.example/ws", std::nullopt, std::nullopt, std::nullopt}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<resp::PrefsSet>(ok->value).server, "wss://relay.example/ws");
  EXPECT_NE(file_text(cfg_file), before);
}

// A server URL as long as a command frame carries would take config.dat past
// what the next start reads, and that start would lose every setting: it is
// refused, and the settings on disk stay as they were.
TEST_F(Handlers, PrefsSetRefusesAServerURLTooLongToKeep) {
  auto s = make_state();
  ASSERT_TRUE(call(s, c::PrefsSet{{"wss://kept.example/ws", std::nullopt, false, std::nullopt}}));
  const auto cfg_file = home.tosk_home() / "config.dat";
  const std::string before = file_text(cfg_file);

  const std::string head = "wss://relay.example/";
  // One past the limit and 1 MiB. Both must be refused with the size named in the message.
  for (const std::size_t size : {tosk_config::max_server_url + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // Pads after the head so that the URL is exactly `size` bytes long.
    auto r = call(s, c::PrefsSet{{head + std::string(size - head.size(), 'p'), std::nullopt, true, std::nullopt}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "config");
    EXPECT_NE(r.error().message.find("at most 2048 bytes"), std::string::npos) << r.error().message;
    EXPECT_EQ(file_text(cfg_file), before);
    EXPECT_EQ(s->cfg().server, "wss://kept.example/ws");
  }
  // Reloading from disk shows that a later start would still see the kept server and dm_relay
  // false.
  const auto read_back = tosk_config::Config::load_or_default(s->env);
  EXPECT_EQ(read_back.server, "wss://kept.example/ws");
  EXPECT_FALSE(read_back.dm_relay);
}

// ---- door policy ------------------------------------------------------------

struct FakeQuiet : state::hooks::QuietSettingsClient {
  rt::Task<tosk_protocol::Result<std::vector<tosk_protocol::NickQuiet>>> get(std::string url, std::string token) override {
    // Each call is recorded as one space-separated line, so tests can check which URL and token
    // were used.
    calls.push_back("get " + url + " " + token);
    // With `fail` set, `get` returns a relay error whose context becomes the prefix of the
    // command's message.
    if (fail) co_return std::unexpected(tosk_protocol::Error("relay", "503").context("fetch door policy"));
    tosk_protocol::NickQuiet q;
    q.nick = "alice";
    co_return std::vector<tosk_protocol::NickQuiet>{q};
  }
  rt::Task<tosk_protocol::Status> set(std::string url, std::string token, std::string nick, std::string axis,
                                     std::string value) override {
    calls.push_back("set " + url + " " + token + " " + nick + " " + axis + " " + value);
    co_return tosk_protocol::Status{};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

class DoorPolicy : public Handlers {
 protected:
  // A state with nick alice and a configured server, built over the given environment and token,
  // with the fake installed as its quiet-settings client.
  StatePtr state_with(tosk_config::Env::Vars vars, std::optional<std::string> token) {
    tosk_config::Config cfg;
    cfg.nick = "alice";
    cfg.server = "wss://settings.example/ws";
    events = std::make_shared<rt::Broadcast<WireEvent>>(state::broadcast_capacity);
    auto id = std::make_shared<const state::PeerIdentity>(tosk_platform::identity::ephemeral());
    auto s = DaemonState::create(io.get_executor(), cfg, id, events, home.env(std::move(vars)));
    s->set_session_token(std::move(token));
    s->quiet_client.set(fake);
    return s;
  }
  std::shared_ptr<FakeQuiet> fake = std::make_shared<FakeQuiet>();
};

TEST_F(DoorPolicy, NeedsACredential) {
  // Without a session token the command is refused before the client is called.
  auto s = state_with({}, std::nullopt);
  EXPECT_EQ(call(s, c::QuietPolicyGet{}).error(),
            cmd::CmdErr("auth_required", "not signed in — quiet mode is per nick, and this machine has no credential"));
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(DoorPolicy, TheTokenGoesOnlyToTheDialledRelay) {
  auto s = state_with({{"TOSK_SERVER", "wss://127.0.0.1:9/ws"}}, "tok-alice");
  auto r = call(s, c::QuietPolicySet{"dm", "contacts"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<resp::QuietPolicy>(r->value).nicks.size(), 1u);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"set wss://127.0.0.1:9/ws tok-alice alice dm contacts",
                                                   "get wss://127.0.0.1:9/ws tok-alice"}));
}

TEST_F(DoorPolicy, RefusalsAndFailures) {
  auto s = state_with({}, "tok-alice");
  // An uppercase axis is refused as invalid before any call.
  auto bad = call(s, c::QuietPolicySet{"DM", "off"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid");
  EXPECT_TRUE(fake->calls.empty());

  fake->fail = true;
  // The client's error keeps its code "relay", and its message becomes "fetch door policy: 503".
  EXPECT_EQ(call(s, c::QuietPolicyGet{}).error(), cmd::CmdErr("relay", "fetch door policy: 503"));

  // A state with a token but no quiet client installed reports that the client is not built yet.
  auto unbuilt = make_state();
  unbuilt->set_session_token("tok");
  EXPECT_EQ(call(unbuilt, c::QuietPolicyGet{}).error(), cmd::CmdErr("relay", "quiet settings client not built yet"));
}

}  // namespace
}  // namespace tosk_daemon::handlers
