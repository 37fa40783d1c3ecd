// Settings, session token and sign-in state: the nick accessors, the
// identify count, and signing in and out with their file writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "state_fixture.h"
#include "tosk_config/credentials.h"
#include "tosk_config/files.h"
#include "tosk_config/paths.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
namespace storage = tosk_config::storage;
namespace credentials = tosk_config::credentials;

using SessionTest = StateFixture;

// A bare record under "@bob", used to check that signing in or out empties the backlog.
tosk_protocol::EventRecord chat_record() {
  tosk_protocol::EventRecord r;
  r.convo = "@bob";
  return r;
}

TEST_F(SessionTest, NickAccessors) {
  struct Case {
    std::optional<std::string> nick;
    bool has_our_nick;
    std::string or_anon;
  };
  // A missing nick gives "anon" and a "no_nick" error from our_nick; an empty string is kept as a
  // nick, so nick_or_anon returns "" rather than "anon".
  const Case cases[] = {
      {std::nullopt, false, "anon"},
      {"alice", true, "alice"},
      {"", true, ""},  // an empty nick counts as a nick
  };
  auto s = make_state();
  for (const auto& c : cases) {
    // All cases run against one state, each overwriting the nick through update_cfg.
    s->update_cfg([&](tosk_config::Config& cfg) { cfg.nick = c.nick; });
    EXPECT_EQ(s->nick(), c.nick);
    EXPECT_EQ(s->nick_or_anon(), c.or_anon);
    auto ours = s->our_nick();
    ASSERT_EQ(ours.has_value(), c.has_our_nick);
    if (ours) {
      EXPECT_EQ(*ours, *c.nick);
    } else {
      EXPECT_EQ(ours.error(), cmd::CmdErr("no_nick", "no local nick set"));
    }
  }
}

TEST_F(SessionTest, UpdateCfgChangesOnlyTheDaemonsCopy) {
  auto s = make_state();
  s->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  EXPECT_FALSE(s->cfg().dm_relay);
  // No settings file exists in the temporary home afterwards, so update_cfg changes memory only.
  EXPECT_FALSE(std::filesystem::exists(storage::config_path(home.env())));
}

TEST_F(SessionTest, SessionTokenAndFlux) {
  auto s = make_state();
  s->set_session_token("tok");
  EXPECT_EQ(s->session_token(), std::optional<std::string>("tok"));
  s->set_session_token(std::nullopt);
  EXPECT_FALSE(s->session_token());
  // 2 to the power 100 does not fit in 64 bits, so this checks that flux keeps the full 128-bit
  // value.
  const tosk_protocol::u128 big = static_cast<tosk_protocol::u128>(1) << 100;
  s->set_flux(big);
  EXPECT_TRUE(s->flux() == big);
}

TEST(AuthFlowTest, TakePendingHello) {
  struct Case {
    std::uint64_t before;
    bool taken;
    std::uint64_t after;
  };
  // take_pending_hello succeeds only with exactly one identify outstanding and clears it; with
  // none nothing changes, and with three it fails yet still lowers the count to two.
  for (const Case c : {Case{0, false, 0}, Case{1, true, 0}, Case{3, false, 2}}) {
    auth::AuthFlow f;
    for (std::uint64_t i = 0; i < c.before; ++i) f.note_identify_sent();
    EXPECT_EQ(f.take_pending_hello(), c.taken) << c.before;
    EXPECT_EQ(f.outstanding(), c.after) << c.before;
  }
}

TEST(AuthFlowTest, DiscardAndResetNeverGoBelowZero) {
  struct Case {
    std::uint64_t before;
    std::uint64_t discard;
    std::uint64_t after;
  };
  // The count is clamped at zero: 2 minus 5 gives 0, 0 minus 1 gives 0, 4 minus 4 gives 0, and 5
  // minus 2 gives 3.
  for (const Case c : {Case{2, 5, 0}, Case{5, 2, 3}, Case{0, 1, 0}, Case{4, 4, 0}}) {
    auth::AuthFlow f;
    for (std::uint64_t i = 0; i < c.before; ++i) f.note_identify_sent();
    f.discard_outstanding_identifies(c.discard);
    EXPECT_EQ(f.outstanding(), c.after) << c.before << " - " << c.discard;
  }
  auth::AuthFlow f;
  f.note_identify_sent();
  // Starting a new connection drops any identify still outstanding.
  f.reset_for_new_connection();
  EXPECT_EQ(f.outstanding(), 0u);
}

TEST(AuthFlowTest, StatusTransitions) {
  namespace as = types::auth_status;
  auth::AuthFlow f;
  // A fresh flow starts Idle, and begin moves it to InProgress.
  EXPECT_EQ(f.status(), types::AuthStatus(as::Idle{}));
  f.begin();
  EXPECT_EQ(f.status(), types::AuthStatus(as::InProgress{}));
  f.set_status(as::Authenticated{"alice"});
  EXPECT_EQ(f.status(), types::AuthStatus(as::Authenticated{"alice"}));
  f.set_failed(std::string(auth::signed_out_reason));
  EXPECT_EQ(f.status(), types::AuthStatus(as::Failed{"signed out — run `tosk login`"}));
}

TEST_F(SessionTest, SignInRemembersTheLoginAndEmptiesTheBacklog) {
  auto s = make_state();
  s->backlog.push("@bob", chat_record());
  // sign_in sets the nick and token in memory, empties the whole backlog, writes the nick to the
  // settings file, and writes the nick and token to the stored login.
  ASSERT_TRUE(s->sign_in("alice", "secret-token"));
  EXPECT_EQ(s->nick(), std::optional<std::string>("alice"));
  EXPECT_EQ(s->session_token(), std::optional<std::string>("secret-token"));
  EXPECT_TRUE(s->backlog.snapshot().empty());
  EXPECT_EQ(tosk_config::Config::load_or_default(home.env()).nick, std::optional<std::string>("alice"));
  auto stored = credentials::load(home.env());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->nick, "alice");
  EXPECT_EQ(stored->token, "secret-token");
}

TEST_F(SessionTest, SignInWithoutRememberRemovesTheStoredLogin) {
  ASSERT_TRUE(credentials::save("old", "old-token", home.env()));
  tosk_config::Config cfg;
  cfg.remember_login = false;
  auto s = make_state(cfg);
  // With remember_login off, signing in deletes the earlier stored login, while the new token
  // stays in memory.
  ASSERT_TRUE(s->sign_in("alice", "tok"));
  EXPECT_FALSE(std::filesystem::exists(storage::credentials_path(home.env())));
  EXPECT_EQ(s->session_token(), std::optional<std::string>("tok"));
}

TEST_F(SessionTest, SignInWhoseSettingsWriteFailsKeepsMemoryChangesAndTheLogin) {
  ASSERT_TRUE(credentials::save("old", "old-token", home.env()));
  const auto before = storage::read_file(storage::credentials_path(home.env()));
  // A folder where the settings file belongs makes the write fail.
  std::filesystem::create_directories(storage::config_path(home.env()) / "blocker");
  auto s = make_state();
  s->backlog.push("@bob", chat_record());
  // sign_in reports the failure, yet the nick, token and emptied backlog stay in memory and the
  // stored login is left byte for byte as before.
  auto r = s->sign_in("alice", "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(s->nick(), std::optional<std::string>("alice"));
  EXPECT_EQ(s->session_token(), std::optional<std::string>("tok"));
  EXPECT_TRUE(s->backlog.snapshot().empty());
  EXPECT_EQ(storage::read_file(storage::credentials_path(home.env())), before);
}

TEST_F(SessionTest, SignOutForgetsEverythingEvenWhenTheSettingsWriteFails) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    tosk_config::testing::TempHome h;
    ASSERT_TRUE(credentials::save("alice", "tok", h.env()));
    if (!writable) std::filesystem::create_directories(storage::config_path(h.env()) / "blocker");
    tosk_config::Config cfg;
    cfg.nick = "alice";
    // Built directly rather than through make_state so that each pass gets its own temporary home.
    auto s = DaemonState::create(io.get_executor(), cfg,
                                 std::make_shared<const PeerIdentity>(tosk_platform::identity::ephemeral()),
                                 std::make_shared<rt::Broadcast<WireEvent>>(broadcast_capacity), h.env());
    s->set_session_token("tok");
    s->backlog.push("@bob", chat_record());
    // Nick, token, backlog and stored login are cleared whether or not the settings write
    // succeeds; only the return value tells whether it did.
    auto r = s->sign_out();
    EXPECT_EQ(r.has_value(), writable);
    EXPECT_FALSE(s->nick());
    EXPECT_FALSE(s->session_token());
    EXPECT_TRUE(s->backlog.snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(storage::credentials_path(h.env())));
    if (writable) {
      EXPECT_FALSE(tosk_config::Config::load_or_default(h.env()).nick);
    }
  }
}

// TOSK_RELAY_TOKEN stands in for a stored login, but not after a sign-out:
// the link would otherwise sign the user straight back in.
TEST_F(SessionTest, TheEnvironmentTokenServesUntilASignOutAndAgainAfterASignIn) {
  tosk_config::testing::TempHome h;
  tosk_config::Config cfg;
  cfg.nick = "alice";
  auto s = DaemonState::create(io.get_executor(), cfg,
                               std::make_shared<const PeerIdentity>(tosk_platform::identity::ephemeral()),
                               std::make_shared<rt::Broadcast<WireEvent>>(broadcast_capacity),
                               h.env({{"TOSK_RELAY_TOKEN", "env-tok"}}));
  // With no session token the environment token is used, and a session token set later takes its
  // place.
  EXPECT_EQ(s->relay_token(), std::optional<std::string>("env-tok"));
  s->set_session_token("tok");
  EXPECT_EQ(s->relay_token(), std::optional<std::string>("tok"));
  ASSERT_TRUE(s->sign_out());
  // After a sign-out neither token is returned, and a sign-in returns its own token again.
  EXPECT_FALSE(s->relay_token());
  ASSERT_TRUE(s->sign_in("alice", "new-tok"));
  EXPECT_EQ(s->relay_token(), std::optional<std::string>("new-tok"));
}

// Concurrent logins and a logout: whichever ends last, memory, the settings
// file and the stored login all name the same user with that user's token.
TEST_F(SessionTest, RacingSignInsAndOutsLeaveOneUserEverywhere) {
  auto s = make_state();
  const auto env = home.env();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // Two threads sign in as different users and one signs out, over 20 rounds, so the calls land
    // in varying orders.
    for (int who = 0; who < 3; ++who) {
      threads.emplace_back([&, who] {
        // Each thread counts itself in and spins until all three have, so the calls start as close
        // together as possible.
        ++ready;
        while (ready.load() < 3) {
        }
        if (who == 2) {
          (void)s->sign_out();
        } else {
          const std::string nick = who == 0 ? "alice" : "bob";
          (void)s->sign_in(nick, nick + "-token");
        }
      });
    }
    for (auto& t : threads) t.join();

    const auto nick = s->nick();
    const auto token = s->session_token();
    const auto saved = tosk_config::Config::load_or_default(env).nick;
    const auto stored = credentials::load(env);
    // Whatever order the threads finished in, the settings file matches memory, and the token and
    // stored login belong to that same user, or are all absent after a sign-out.
    EXPECT_EQ(saved, nick);
    if (nick) {
      EXPECT_EQ(token, *nick + "-token");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->nick, *nick);
      EXPECT_EQ(stored->token, *nick + "-token");
    } else {
      EXPECT_FALSE(token);
      EXPECT_FALSE(stored);
    }
  }
}

// A login that lands while a new relay connection starts signing in: the
// connection either finds its token or reports "not signed in" before the
// login's reset, never after it, so the login's waiter is not told it failed.
TEST_F(SessionTest, ALoginDuringAConnectionsStartIsNeverOverwrittenByNotSignedIn) {
  auto s = make_state();
  // Subscribed before the rounds begin so every Auth event published in any round can be seen.
  auto rx = events->subscribe(io.get_executor());
  namespace as = types::auth_status;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Each round starts signed out, so the connection finds no token unless the login has already
    // landed.
    ASSERT_TRUE(s->sign_out());
    std::atomic<int> ready{0};
    std::thread connection([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      (void)s->begin_connection_sign_in();
    });
    std::thread login([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      ASSERT_TRUE(s->sign_in("alice", "tok"));
      s->set_auth_status(as::InProgress{});
    });
    connection.join();
    login.join();

    // The final status must be the login's InProgress, never a not-signed-in failure from the
    // connection.
    EXPECT_EQ(s->auth.status(), types::AuthStatus(as::InProgress{}));
    std::optional<tosk_protocol::wire::payloads::AuthStatusData> last;
    // This drains everything ready; lag would hide events, so it must be zero, and the last Auth
    // event is kept.
    for (auto r = rx.try_recv(); r.value || r.lagged; r = rx.try_recv()) {
      ASSERT_EQ(r.lagged, 0u);
      if (const auto* auth = r.value->get_if<WireEvent::Auth>()) last = auth->value;
    }
    ASSERT_TRUE(last);
    // The last published status is unauthenticated with no error, so no failure was published
    // after the login.
    EXPECT_FALSE(last->authenticated);
    EXPECT_EQ(last->auth_error, std::nullopt);
  }
}

}  // namespace
}  // namespace tosk_daemon::state
