// The relay link's supervisor and pump against a scripted dialer, read half
// and clock: back-off, refusal notices, the version-refusal steps, sign-in
// on a new link, the sign-in deadline, and how the pump ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay_fakes.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/net/relay/pump.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/signaling/server.h"

namespace tosk_test {
namespace {

using tosk_daemon::state::DaemonState;
using tosk_daemon::state::RelayLinkState;
using tosk_daemon::state::testing::StateFixture;
using tosk_protocol::Bytes;
using tosk_protocol::signaling::ClientEnvelope;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
using tosk_protocol::signaling::ServerMsg;
namespace client = tosk_protocol::signaling::client;
namespace server = tosk_protocol::signaling::server;
namespace auth_status = tosk_daemon::state::types::auth_status;
using relay::Seconds;

// Each round posts to the coroutine's own executor, so other coroutines on the same loop (such as
// a spawned session) get to run in between. The tests step with this instead of real time.
rt::Task<void> yield_times(int n) {
  for (int i = 0; i < n; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// Turns plain integers into Seconds, so they can be compared with `clock->sleeps` and with
// back-off results.
std::vector<Seconds> secs(std::initializer_list<int> v) {
  std::vector<Seconds> out;
  for (int s : v) out.emplace_back(s);
  return out;
}

Bytes framed(const ServerMsg& msg) {
  Bytes out;
  // If framing fails, a test failure is recorded but `out` is still returned.
  EXPECT_TRUE(tosk_protocol::compress::frame(tosk_protocol::encode(msg), out));
  return out;
}

class RelayLinkTest : public StateFixture {
 protected:
  // A loop over fakes; `env` is the environment the version steps read.
  std::unique_ptr<relay::LinkLoop> make_loop(tosk_config::Env::Vars env = {{"TOSK_NO_SELF_RESTART", "1"}},
                                             std::set<Seconds> hang = {Seconds(15), Seconds(30), Seconds(86400)}) {
    // A state already set up is kept, so a test can load transfers before the loop exists. By
    // default TOSK_NO_SELF_RESTART is set, which keeps the version steps off. The 15, 30 and 86400
    // s waits hang, while back-off waits end at once.
    if (!st) make_state();
    dialer = std::make_shared<FakeDialer>(io.get_executor());
    clock = std::make_shared<FakeClock>(std::move(hang));
    update = std::make_shared<FakeUpdate>();
    // The fakes are kept in fields so tests can script the dialer and read the recorded sleeps,
    // checks and execs. The dialer records host header plus target of the fixed URL.
    relay::LinkDeps deps{dialer, clock, update, tosk_config::Env::fixed(std::move(env))};
    return std::make_unique<relay::LinkLoop>(st, "ws://127.0.0.1:1/ws", std::move(deps));
  }

  // The refusal notices published so far.
  std::vector<std::string> refusal_notices(Published& p) {
    std::vector<std::string> out;
    // Only System events with code relay_refused_client count. In
    // OneRefusalNoticePerTextUntilAConnect each call yields only that turn's notices.
    for (const auto& e : p.events()) {
      auto* s = e.get_if<tosk_protocol::wire::WireEvent::System>();
      if (s && s->value.code == "relay_refused_client") out.push_back(s->value.msg);
    }
    return out;
  }

  std::shared_ptr<FakeDialer> dialer;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeUpdate> update;
};

TEST(RelayBackoff, DoublesUpToItsCap) {
  struct Case {
    bool refused;
    std::vector<Seconds> want;
  };
  // The first wait is 5 s and doubles. Plain failures are capped at 60 (40 → 80 is cut to 60);
  // refusals are capped at 600 (320 → 640 is cut to 600).
  const Case cases[] = {
      {false, secs({5, 10, 20, 40, 60, 60})},
      {true, secs({5, 10, 20, 40, 80, 160, 320, 600, 600})},
  };
  for (const auto& c : cases) {
    Seconds d = relay::first_backoff;
    std::vector<Seconds> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      got.push_back(d);
      d = relay::next_backoff(d, c.refused);
    }
    EXPECT_EQ(got, c.want) << c.refused;
  }
  // Falling back from a refusal delay to a plain failure drops straight to the 60 s cap.
  EXPECT_EQ(relay::next_backoff(Seconds(600), false), Seconds(60));
  // Doubling Seconds::max must still land on the 600 s cap.
  EXPECT_EQ(relay::next_backoff(Seconds::max(), true), Seconds(600));
}

TEST(RelayRefusal, TextNamesTheStatusAndTheTrimmedBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string want;
  };
  // The status and its reason phrase always appear. The body is trimmed, and when nothing
  // printable is left (empty, only whitespace, or the bytes 0xff 0xfe) the ": body" part is left
  // out. Status 599 has no known reason phrase.
  const Case cases[] = {
      {426, " too old ", "relay refused this client (426 Upgrade Required): too old"},
      {426, "", "relay refused this client (426 Upgrade Required)"},
      {426, " \n\t ", "relay refused this client (426 Upgrade Required)"},
      {426, "\xff\xfe", "relay refused this client (426 Upgrade Required)"},
      {403, "nope", "relay refused this client (403 Forbidden): nope"},
      {599, "x", "relay refused this client (599 <unknown status code>): x"},
  };
  for (const auto& c : cases) {
    const auto r = relay::refusal(c.status, c.body);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(RelayEndpoint, TakesTheUrlApart) {
  // A URL that gives a port keeps it in the Host header. `target` keeps the query string.
  auto ws = relay::relay_endpoint("ws://127.0.0.1:4000/ws?x=1");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->secure);
  EXPECT_EQ(ws->port, 4000);
  EXPECT_EQ(ws->host_header, "127.0.0.1:4000");
  EXPECT_EQ(ws->target, "/ws?x=1");
  // The IPv6 host is stored without brackets but written with them in the Host header. Port 443 is
  // used when none is given.
  auto wss = relay::relay_endpoint("wss://[::1]/ws");
  ASSERT_TRUE(wss);
  EXPECT_TRUE(wss->secure);
  EXPECT_EQ(wss->host, "::1");
  EXPECT_EQ(wss->port, 443);
  EXPECT_EQ(wss->host_header, "[::1]");
  // The relay given by its HTTPS origin is dialled over TLS on that host.
  auto https = relay::relay_endpoint("https://relay.example/ws");
  ASSERT_TRUE(https) << https.error().message();
  EXPECT_TRUE(https->secure);
  EXPECT_EQ(https->host, "relay.example");
  EXPECT_EQ(https->port, 443);
  EXPECT_EQ(https->target, "/ws");
  // http, text that is no URL, and an empty host are all refused. The last entry in the error
  // chain names the request being built.
  for (const char* bad : {"http://relay.example/ws", "not a url", "ws://:80/ws"}) {
    auto r = relay::relay_endpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain().back(), "build relay WebSocket request") << bad;
  }
  // A tab passes the header check, a newline does not.
  EXPECT_TRUE(relay::check_user_agent("tosk/0.42.28 wire/17\t"));
  auto bad_ua = relay::check_user_agent("tosk\n");
  ASSERT_FALSE(bad_ua);
  EXPECT_EQ(bad_ua.error().chain().back(), "user-agent header value");
}

TEST_F(RelayLinkTest, PlainFailuresWaitLongerUpToAMinute) {
  LogCapture logs;
  auto loop = make_loop();
  // Each turn makes one dial and then one back-off wait, so six failures give six sleeps and six
  // log lines.
  for (int i = 0; i < 6; ++i) dialer->fail("connection refused");
  run([&](rt::Executor) -> rt::Task<void> {
    for (int i = 0; i < 6; ++i) co_await loop->turn();
    EXPECT_FALSE(co_await st->relay_connected());
  });
  EXPECT_EQ(clock->sleeps, secs({5, 10, 20, 40, 60, 60}));
  EXPECT_EQ(logs.count("relay reconnect failed: WebSocket connect to relay: connection refused"), 6);
  EXPECT_EQ(dialer->user_agents.front(), "tosk/0.42.28 wire/17");
}

TEST_F(RelayLinkTest, RefusalsGrowToTenMinutesAndAPlainFailureCapsAgainAtOne) {
  auto loop = make_loop();
  for (int i = 0; i < 9; ++i) dialer->refuse(426, "too old");
  dialer->fail("reset");
  dialer->fail("reset");
  run([&](rt::Executor) -> rt::Task<void> {
    // The wait after a failure is the delay already held; the failure's kind only sets the next
    // delay. So the first plain failure after the refusals still waits 600, and the one after it
    // waits 60.
    for (int i = 0; i < 11; ++i) co_await loop->turn();
  });
  EXPECT_EQ(clock->sleeps, secs({5, 10, 20, 40, 80, 160, 320, 600, 600, 600, 60}));
}

TEST_F(RelayLinkTest, ALinkThatEndsIsFollowedByTheFirstWait) {
  LogCapture logs;
  auto loop = make_loop();
  for (int i = 0; i < 3; ++i) dialer->fail("refused");
  // The fourth dial connects, and its link reports closed on its first read. After the failed
  // dials' 5, 10 and 20, the ended session goes back to the first wait.
  dialer->link_closing();
  run([&](rt::Executor) -> rt::Task<void> {
    for (int i = 0; i < 4; ++i) co_await loop->turn();
  });
  // 5, 10, 20 for the failures; the ended link waits 5 again (the
  // session's own waits, keepalive 15 s and deadline 30 s, come between).
  std::vector<Seconds> backoff;
  for (auto s : clock->sleeps) {
    if (s != Seconds(15) && s != Seconds(30)) backoff.push_back(s);
  }
  EXPECT_EQ(backoff, secs({5, 10, 20, 5}));
  EXPECT_EQ(logs.count("relay link established"), 1);
  EXPECT_EQ(logs.count("relay closed connection"), 1);
}

// A refusal text is announced once until it changes. The repeated "too old" stays silent and
// "nope" is new. The connect on turn four resets this, so the same "nope" is announced again on
// turn five.
TEST_F(RelayLinkTest, OneRefusalNoticePerTextUntilAConnect) {
  auto loop = make_loop();
  dialer->refuse(426, " too old ");
  dialer->refuse(426, " too old ");
  dialer->refuse(403, "nope");
  dialer->link_closing();
  dialer->refuse(403, "nope");
  std::vector<std::vector<std::string>> per_turn;
  run([&](rt::Executor ex) -> rt::Task<void> {
    Published p(*st, ex);
    for (int i = 0; i < 5; ++i) {
      co_await loop->turn();
      per_turn.push_back(refusal_notices(p));
    }
  });
  const std::string old = "WebSocket connect to relay: relay refused this client (426 Upgrade Required): too old";
  const std::string nope = "WebSocket connect to relay: relay refused this client (403 Forbidden): nope";
  ASSERT_EQ(per_turn.size(), 5u);
  EXPECT_EQ(per_turn[0], std::vector<std::string>{old});
  EXPECT_TRUE(per_turn[1].empty());
  EXPECT_EQ(per_turn[2], std::vector<std::string>{nope});
  EXPECT_TRUE(per_turn[3].empty());
  EXPECT_EQ(per_turn[4], std::vector<std::string>{nope});  // a connect came between
}

TEST_F(RelayLinkTest, VersionStepsAreSkippedWhenSelfRestartIsOffEvenIfEmpty) {
  LogCapture logs;
  // TOSK_NO_SELF_RESTART counts as set even when its value is empty, so the staged version is
  // never looked at.
  auto loop = make_loop({{"TOSK_NO_SELF_RESTART", ""}});
  update->staged = "0.42.29";
  for (int i = 0; i < 9; ++i) dialer->refuse(426, "");
  dialer->refuse(403, "nope");
  run([&](rt::Executor) -> rt::Task<void> {
    for (int i = 0; i < 10; ++i) co_await loop->turn();
  });
  EXPECT_EQ(logs.count("426 refusal, but TOSK_NO_SELF_RESTART is set \xE2\x80\x94 not updating"), 9);
  EXPECT_EQ(update->checks, 0);
  EXPECT_EQ(clock->sleeps.back(), Seconds(600));
  // Nine 426 refusals and then a 403 leave the delay at 60, so the 403 counts as a plain failure
  // for the back-off.
  EXPECT_EQ(loop->delay(), Seconds(60));  // the 403 took no version step
}

TEST_F(RelayLinkTest, AFailedReexecIsNotRetriedForTheSameVersion) {
  LogCapture logs;
  // An empty environment turns self-restart on. FakeUpdate's reexec always fails, so every turn
  // returns to the loop.
  auto loop = make_loop({});
  for (int i = 0; i < 4; ++i) dialer->refuse(426, "too old");
  run([&](rt::Executor ex) -> rt::Task<void> {
    Published p(*st, ex);
    // Turn one has nothing staged. Turns two and three stage 0.42.29, but it is exec'd only once.
    // Turn four stages a new version, which is exec'd. check_and_stage runs on all four turns.
    update->staged = std::nullopt;
    co_await loop->turn();
    update->staged = "0.42.29";
    co_await loop->turn();
    co_await loop->turn();
    update->staged = "0.42.30";
    co_await loop->turn();
    // The state went through "updating" on every 426.
    int updating = 0;
    for (const auto& e : p.events()) {
      auto* s = e.get_if<tosk_protocol::wire::WireEvent::RelayState>();
      updating += s != nullptr && s->value.state == "updating";
    }
    EXPECT_EQ(updating, 4);
  });
  EXPECT_EQ(update->checks, 4);
  EXPECT_EQ(update->execs, (std::vector<std::string>{"0.42.29", "0.42.30"}));
  EXPECT_EQ(logs.count("relay refused this build but no newer release is available"), 1);
  EXPECT_EQ(logs.count("self-update exec failed; staying on current binary"), 2);
}

TEST_F(RelayLinkTest, ReexecWaitsWhileAFileTransferIsInFlight) {
  LogCapture logs;
  auto loop = make_loop({});
  update->staged = "0.42.29";
  dialer->refuse(426, "");
  dialer->refuse(426, "");
  tosk_daemon::state::transfers::TransferId id{};
  using tosk_daemon::state::transfers::TransferEntry;
  // A Pending transfer makes the first turn defer the re-exec. Once it is erased, the second turn
  // execs.
  st->transfers.insert(id, TransferEntry{TransferEntry::Pending{}});
  run([&](rt::Executor) -> rt::Task<void> {
    co_await loop->turn();
    st->transfers.erase(id);
    co_await loop->turn();
  });
  EXPECT_EQ(logs.count("staged update ready but transfers in flight; deferring re-exec"), 1);
  EXPECT_EQ(update->execs, std::vector<std::string>{"0.42.29"});
}

TEST_F(RelayLinkTest, AnIncomingTransferThatStoppedDoesNotHoldTheReexecOff) {
  LogCapture logs;
  make_state();
  using tosk_daemon::state::transfers::TransferEntry;
  tosk_daemon::state::transfers::TransferId id{};
  // A Receiving entry with bytes already done is added before make_loop, which keeps this state.
  // It does not count as in flight.
  TransferEntry::Receiving stalled;
  stalled.done_bytes = 512;
  // Reloaded from the cache before the link starts: its sender may never return.
  st->transfers.insert(id, TransferEntry{stalled});
  auto loop = make_loop({});
  update->staged = "0.42.29";
  dialer->refuse(426, "");
  run([&](rt::Executor) -> rt::Task<void> { co_await loop->turn(); });
  EXPECT_EQ(logs.count("staged update ready but transfers in flight; deferring re-exec"), 0);
  EXPECT_EQ(update->execs, std::vector<std::string>{"0.42.29"});
}

TEST_F(RelayLinkTest, SignInStillInProgressAtTheDeadlineEndsTheSession) {
  LogCapture logs;
  // Only 15 and 86400 hang, so the 30 s sign-in deadline ends at once. With sign-in begun, the
  // session ends on the timeout.
  auto loop = make_loop({}, {Seconds(15), Seconds(86400)});
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto reader = std::make_unique<FakeReader>(ex);
    st->auth.begin();
    co_await loop->run_connected_session(std::move(reader));
  });
  EXPECT_EQ(logs.count("auth handshake timed out after 30s"), 1);
  EXPECT_EQ(clock->sleeps.back(), Seconds(30));
}

TEST_F(RelayLinkTest, AQuietLinkIsKeptOnceSignInIsNotInProgress) {
  const tosk_daemon::state::types::AuthStatus statuses[] = {
      auth_status::Idle{}, auth_status::Authenticated{"alice"}, auth_status::Failed{"no"}};
  for (const auto& status : statuses) {
    LogCapture logs;
    // The state is reset so each status gets a fresh one from make_loop. The sink is installed in
    // relay_tx to count keepalive pings.
    st.reset();
    auto loop = make_loop({}, {Seconds(15), Seconds(86400)});
    bool ended = false;
    bool closed_by_session = false;
    auto sink = std::make_shared<SinkLog>();
    run([&](rt::Executor ex) -> rt::Task<void> {
      auto reader = std::make_unique<FakeReader>(ex);
      FakeReader* raw = reader.get();
      co_await st->relay_tx->replace(std::make_unique<FakeSink>(sink));
      // For each status that is not in progress, the 30 s deadline ends at once and is re-armed
      // for 86400 s, which hangs. The session ends only when the test pushes a close.
      st->auth.set_status(status);
      auto session = loop->run_connected_session(std::move(reader));
      // Spawned rather than awaited, so the test can look at the session while it runs. The
      // completion handler marks its end.
      boost::asio::co_spawn(ex, std::move(session), [&](std::exception_ptr) { ended = true; });
      co_await yield_times(20);
      EXPECT_FALSE(ended);
      // Read before the close is pushed. The session still owns the reader and has not ended, so
      // `raw` is valid.
      closed_by_session = raw->closed;
      raw->push({relay::ReadItem::Kind::closed, {}});
      while (!ended) co_await yield_times(1);
    });
    EXPECT_FALSE(closed_by_session);
    // The keepalive pinged at once, then waited its period until the end.
    EXPECT_EQ(sink->pings, 1);
    EXPECT_EQ(logs.count("auth handshake timed out"), 0);
    EXPECT_EQ(logs.count("relay closed connection"), 1);
    // The deadline fired at 30 s, then moved a day on.
    std::vector<Seconds> deadline;
    int keepalive_waits = 0;
    for (auto s : clock->sleeps) {
      if (s == Seconds(15)) {
        ++keepalive_waits;
      } else {
        deadline.push_back(s);
      }
    }
    EXPECT_EQ(deadline, secs({30, 86400}));
    EXPECT_EQ(keepalive_waits, 1);
  }
}

// Keepalive waits that end after a turn of the loop, each one counted, up to
// `quick` of them; later ones hang until cancelled.
class PongWatchClock : public relay::LinkClock {
 public:
  explicit PongWatchClock(int quick) : quick_(quick) {}
  rt::Task<bool> sleep_for(relay::Seconds d) override {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex);
    // The post-decrement lets exactly `quick` keepalive waits expire on a zero timer, each one
    // after a loop turn and each counted. Deadline waits and later keepalives wait until the end
    // of time.
    if (d == relay::keepalive_period && quick_-- > 0) {
      ++periods;
      t.expires_after(std::chrono::milliseconds(0));
    } else {
      t.expires_at(boost::asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await t.async_wait(rt::use_tuple);
    co_return !ec;
  }
  int periods = 0;

 private:
  int quick_;
};

// A relay that stops reading answers no ping: past the limit the session
// closes the link, so the loop dials again; a link that answers stays.
TEST_F(RelayLinkTest, PingsUnansweredPastTheLimitCloseTheLink) {
  struct Case {
    bool answering;
    bool closed;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.answering ? "answering" : "silent");
    LogCapture logs;
    st.reset();
    make_state();
    st->auth.set_status(auth_status::Authenticated{"alice"});
    // limit + 2 quick periods are enough for a silent link to pass the unanswered-ping limit.
    auto pong_clock = std::make_shared<PongWatchClock>(relay::unanswered_pings_limit + 2);
    relay::LinkDeps deps{std::make_shared<FakeDialer>(io.get_executor()), pong_clock, std::make_shared<FakeUpdate>(),
                         tosk_config::Env::fixed({})};
    relay::LinkLoop loop(st, "ws://127.0.0.1:1/ws", std::move(deps));
    auto sink = std::make_shared<SinkLog>();
    bool ended = false;
    bool closed_by_session = false;
    run([&](rt::Executor ex) -> rt::Task<void> {
      auto reader = std::make_unique<FakeReader>(ex);
      FakeReader* raw = reader.get();
      // The transport reports a pong count, starting at 0. The answering case keeps it equal to
      // the pings sent; the silent case leaves it at 0.
      raw->pongs = 0;
      co_await st->relay_tx->replace(std::make_unique<FakeSink>(sink));
      auto session = loop.run_connected_session(std::move(reader));
      boost::asio::co_spawn(ex, std::move(session), [&](std::exception_ptr) { ended = true; });
      // The loop stops when the session ends on its own or when the quick periods are used up.
      while (!ended && pong_clock->periods < relay::unanswered_pings_limit + 2) {
        if (c.answering) *raw->pongs = static_cast<std::uint64_t>(sink->pings);
        co_await yield_times(1);
      }
      co_await yield_times(20);
      // A session that ended by itself closed its link, and freed the reader with it.
      closed_by_session = ended || raw->closed;
      // A session still running is ended by a close from the test.
      if (!ended) raw->push({relay::ReadItem::Kind::closed, {}});
      while (!ended) co_await yield_times(1);
    });
    EXPECT_EQ(closed_by_session, c.closed);
    EXPECT_EQ(logs.count("relay answered no ping for"), c.closed ? 1 : 0);
    EXPECT_GE(sink->pings, 1);
  }
}

TEST_F(RelayLinkTest, IdentifyGoesFirstOnANewLinkAndStaleOnesAreDropped) {
  LogCapture logs;
  // Two stale Identify messages and a Whois are queued, and two identifies are marked as sent, as
  // for a previous link. The new session has to drop both and sign in afresh.
  auto loop = make_loop();
  st->set_session_token("tok-alice");
  auto sink = std::make_shared<SinkLog>();
  run([&](rt::Executor) -> rt::Task<void> {
    ClientMsg stale1(client::Identify{"old"});
    ClientMsg stale2(client::Identify{"older"});
    ClientMsg ask(client::Whois{"bob"});
    (void)co_await st->enqueue(std::move(stale1));
    (void)co_await st->enqueue(std::move(stale2));
    const OpId whois_op = co_await st->enqueue(std::move(ask));
    st->auth.note_identify_sent();
    st->auth.note_identify_sent();
    co_await st->relay_tx->replace(std::make_unique<FakeSink>(sink));
    // begin_new_session drops the stale Identify frames and queues a fresh Identify that carries
    // the session token ahead of the Whois. The count of identifies waiting is reset to one.
    co_await loop->begin_new_session();
    EXPECT_TRUE(co_await st->relay_connected());
    // With the link always reported connected, a single drain writes both frames: Identify first,
    // then Whois with its original op.
    co_await st->outbox->drain_once(*st->relay_tx, tosk_daemon::outbox::LinkCheck(&always_connected));
    TOSK_CO_ASSERT(sink->frames.size() == 2u);
    auto payload = tosk_protocol::compress::unframe(sink->frames[0]);
    TOSK_CO_ASSERT(payload);
    auto env = tosk_protocol::decode<ClientEnvelope>(*payload);
    TOSK_CO_ASSERT(env);
    EXPECT_EQ(env->msg, ClientMsg(client::Identify{"tok-alice"}));
    EXPECT_TRUE(env->op.has_value());
    EXPECT_EQ(sink->frames[1], frame_of(whois_op.value, ClientMsg(client::Whois{"bob"})));
  });
  EXPECT_EQ(logs.count("dropped 2 identify frame(s) queued for the previous connection"), 1);
  EXPECT_EQ(st->auth.outstanding(), 1u);
  EXPECT_EQ(st->auth.status(), tosk_daemon::state::types::AuthStatus(auth_status::InProgress{}));
}

TEST_F(RelayLinkTest, WithoutATokenTheLinkStaysUpSignedOut) {
  auto loop = make_loop();
  auto sink = std::make_shared<SinkLog>();
  run([&](rt::Executor) -> rt::Task<void> {
    co_await st->relay_tx->replace(std::make_unique<FakeSink>(sink));
    // With no session token set, no Identify is sent. The link still counts as connected, and the
    // status says how to sign in.
    co_await loop->begin_new_session();
    EXPECT_TRUE(co_await st->relay_connected());
  });
  EXPECT_TRUE(sink->frames.empty());
  EXPECT_EQ(st->auth.status(), tosk_daemon::state::types::AuthStatus(
                                   auth_status::Failed{"not signed in \xE2\x80\x94 run `tosk login`"}));
}

TEST_F(RelayLinkTest, PumpEndsOnCloseAndOnBadFramesButSkipsUndecodablePayloads) {
  struct Case {
    std::vector<relay::ReadItem> items;
    std::string want_error;  // empty: ends done
    std::vector<std::string> want_logs;
  };
  // Frame-level faults (unknown algorithm, oversize payload) end the pump with an error. A payload
  // that unframes but does not decode is logged and skipped, and text items are ignored.
  Bytes garbage{0x00, 0xFF, 0xFF, 0xFF};
  Bytes oversize(tosk_protocol::compress::max_frame_bytes + 1, 0x41);
  oversize[0] = 0;
  // max_frame_bytes bytes, with the first byte 0 as in the oversize frame. The two frames differ
  // only in length, so the size limit is exact.
  Bytes exact(tosk_protocol::compress::max_frame_bytes, 0x7F);  // kind 127: no such message
  exact[0] = 0;
  const relay::ReadItem closed{relay::ReadItem::Kind::closed, {}};
  const relay::ReadItem text{relay::ReadItem::Kind::other, {}};
  const Case cases[] = {
      {{closed}, "", {"relay closed connection"}},
      {{text, closed}, "", {"relay closed connection"}},
      {{{relay::ReadItem::Kind::binary, {2, 0}}}, "frame decode: unknown frame algo 2", {}},
      {{{relay::ReadItem::Kind::binary, oversize}}, "frame decode: payload exceeds max frame bytes", {}},
      // A frame of exactly the limit is unframed; its payload does not decode.
      {{{relay::ReadItem::Kind::binary, exact}, closed}, "", {"relay message handler error: decode ServerMsg: "}},
      {{{relay::ReadItem::Kind::binary, garbage}, {relay::ReadItem::Kind::binary, framed(ServerMsg(server::Pong{}))}, closed},
       "",
       {"relay message handler error: decode ServerMsg: decode error: ", "relay closed connection"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    make_state();
    tosk_protocol::Status got;
    run([&](rt::Executor ex) -> rt::Task<void> {
      FakeReader reader(ex);
      // Everything is queued before the pump starts. The channel holds 64 items, more than any
      // case needs.
      for (const auto& item : c.items) reader.push(item);
      got = co_await relay::pump(st, reader);
    });
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    for (const auto& l : c.want_logs) EXPECT_EQ(logs.count(l), 1) << l << "\n" << logs.all();
  }
}

TEST_F(RelayLinkTest, PumpHandsEachMessageToTheReactorInOrder) {
  make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    ClientMsg ask(client::Whois{"bob"});
    // The op is queued first, so the OpResult that names it with no error can settle it. The
    // outbox is empty once the pump ends.
    const OpId op = co_await st->enqueue(std::move(ask));
    FakeReader reader(ex);
    reader.push_binary(framed(ServerMsg(server::OpResult{op, std::nullopt})));
    reader.push({relay::ReadItem::Kind::closed, {}});
    auto done = co_await relay::pump(st, reader);
    EXPECT_TRUE(done);
    EXPECT_EQ(co_await st->outbox->pending_count(), 0u);
  });
}

}  // namespace
}  // namespace tosk_test
