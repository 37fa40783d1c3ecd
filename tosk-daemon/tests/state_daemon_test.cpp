// Construction of the daemon state and the accessors of the device identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
namespace as = types::auth_status;

using DaemonStateTest = StateFixture;

TEST_F(DaemonStateTest, FreshStateStartsEmptyAndIdle) {
  auto s = make_state();
  // The cells are async, so they are read with co_await inside run(), which drives the fixture's
  // io_context.
  run([&](rt::Executor) -> rt::Task<void> {
    EXPECT_EQ(co_await s->relay_state.get(), RelayLinkState::Down);
    EXPECT_FALSE(co_await s->quiet.get());
    EXPECT_FALSE((co_await s->lobby_error.get()).has_value());
    EXPECT_FALSE((co_await s->focus.get()).has_value());
    EXPECT_FALSE((co_await s->lobby.active_entry()).has_value());
  });
  EXPECT_EQ(s->auth.status(), types::AuthStatus(as::Idle{}));
  EXPECT_EQ(s->auth.outstanding(), 0u);
  EXPECT_FALSE(s->session_token());
  EXPECT_FALSE(s->flux());
  EXPECT_FALSE(s->tunnels.is_set());
  EXPECT_FALSE(s->shutdown.fired());
  EXPECT_EQ(s->pending_ops.size(), 0u);
  EXPECT_EQ(s->op_errors.size(), 0u);
  EXPECT_TRUE(s->backlog.snapshot().empty());
  EXPECT_EQ(s->inboxes.size(), 0u);
  EXPECT_EQ(s->room_stores.size(), 0u);
  EXPECT_EQ(s->sealed_nonces.size(), 0u);
  EXPECT_TRUE(s->rooms.room_list().empty());
  // contacts_path stays unset, while rooms_dir and inbox_dir are derived from the same home
  // environment make_state passed in.
  EXPECT_FALSE(s->contacts_path);
  EXPECT_EQ(s->rooms_dir, tosk_config::storage::rooms_dir(home.env()));
  EXPECT_EQ(s->inbox_dir, tosk_config::storage::inbox_dir(home.env()));
  EXPECT_EQ(s->policy.source(), policy::PolicyEngine::builtin_source);
  EXPECT_TRUE(s->approvals->list().empty());

  // Only the device's own key has been seen, just now.
  EXPECT_EQ(s->last_seen.size(), 1u);
  // The only last-seen entry is the device's own key, stamped during creation: no later than now
  // and within the last 60 000 ms.
  auto own = s->last_seen.get(s->our_peer_key());
  ASSERT_TRUE(own);
  EXPECT_LE(*own, tosk_protocol::now_ms());
  EXPECT_GT(*own, tosk_protocol::now_ms() - 60'000);
}

TEST_F(DaemonStateTest, WritesTheSignedPrekeyAndStartsWithoutTransfers) {
  auto s = make_state();
  ASSERT_TRUE(s->prekeys);
  // Creating the state writes the signed prekey into the home folder, and the file holds 72 bytes.
  auto file = tosk_config::storage::read_file(tosk_config::storage::signed_prekey_path(home.env()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 72u);
  EXPECT_EQ(s->transfers.size(), 0u);
}

TEST_F(DaemonStateTest, AnUnreadableSignedPrekeyIsReportedAndLeftInPlace) {
  // A folder where the file belongs: it exists but cannot be read.
  const auto path = tosk_config::storage::signed_prekey_path(home.env());
  // A folder at the prekey's path makes the read fail; creation still yields prekeys, logs the
  // fallback once and leaves the folder as it was.
  std::filesystem::create_directories(path);
  tosk_config::testing::LogCapture logs;
  auto s = make_state();
  ASSERT_TRUE(s->prekeys);
  EXPECT_EQ(logs.count("cannot read signed-prekey.dat; using a key held in memory only"), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(DaemonStateTest, FirstIdsHandedOutAreOne) {
  auto s = make_state();
  // fetch_add returns the value before the increment, so the counter starts at 1 and the first two
  // ids are 1 and 2.
  EXPECT_EQ(s->next_conn_id.fetch_add(1), 1u);
  EXPECT_EQ(s->next_conn_id.fetch_add(1), 2u);
}

// A direct message is known by its time stamp while it is on its way: a
// clock stepped back across a restart must not give a new one the id of a
// message left on disk, damaged ones included.
TEST_F(DaemonStateTest, TheSendClockStartsAboveEveryMessageLeftOnDisk) {
  // A stamp one hour (3 600 000 ms) ahead of the clock is what a message written before the clock
  // stepped back would carry.
  const tosk_protocol::TimestampMs ahead = tosk_protocol::now_ms() + 3'600'000;
  const auto dir = home.tosk_home() / "outgoing";
  ASSERT_TRUE(dm_spool::Spool(dir).put("bob", "written before the clock stepped back", ahead));
  // The spool holds one message, so its key is that file's name; renaming it with ".bad" damages
  // it.
  const std::string left = dm_spool::Spool(dir).load().at(0).key;
  std::filesystem::rename(dir / left, dir / (left + ".bad"));
  // This message's stamp is a day before the first, about 23 hours behind now, so on its own it
  // would not lift the send clock.
  ASSERT_TRUE(dm_spool::Spool(dir).put("bob", "a day before", ahead - 86'400'000));
  auto s = make_state();
  // Only the damaged file's stamp, about now + 3 600 000, can clear now + 3 500 000; the 100 s
  // margin covers the time the test itself takes.
  EXPECT_GT(s->next_send_ts(), tosk_protocol::now_ms() + 3'500'000) << "the name of a damaged file counts too";
}

// Sends racing on several threads, far faster than one a millisecond: each
// still gets a time of its own, never before the clock's.
TEST_F(DaemonStateTest, SendTimeStampsAreDistinctAndFollowTheClock) {
  auto s = make_state();
  // Four threads of 250 sends give 1000 stamps.
  constexpr int threads = 4;
  constexpr int each = 250;
  std::vector<std::vector<tosk_protocol::TimestampMs>> got(threads);
  std::vector<std::thread> senders;
  const tosk_protocol::TimestampMs before = tosk_protocol::now_ms();
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) got[t].push_back(s->next_send_ts());
    });
  }
  for (auto& t : senders) t.join();
  std::set<tosk_protocol::TimestampMs> all;
  for (const auto& seen : got) {
    // Stamps from one thread only rise; a set of all of them holding 1000 members shows no two
    // threads got the same one.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    all.insert(seen.begin(), seen.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  EXPECT_GE(*all.begin(), before);
  // Once the clock has passed the burst's last stamp it leads again.
  while (tosk_protocol::now_ms() <= *all.rbegin()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const tosk_protocol::TimestampMs now = tosk_protocol::now_ms();
  const tosk_protocol::TimestampMs next = s->next_send_ts();
  // With the clock ahead again, the next stamp lies between the clock read before the call and the
  // one after it.
  EXPECT_GE(next, now);
  EXPECT_LE(next, tosk_protocol::now_ms());
}

TEST_F(DaemonStateTest, LoadsContactsFromTheHomeFolder) {
  tosk_config::contacts::Contacts book;
  // Alice gets a 64-character hex routing key and bob one endpoint.
  book["alice"].routing_key_hex = std::string(64, 'a');
  book["bob"].endpoints = {"1.2.3.4:5"};
  // Contacts are saved before make_state because the state loads them from the home folder when it
  // is created.
  ASSERT_TRUE(tosk_config::contacts::save(book, home.env()));
  auto s = make_state();
  EXPECT_EQ(s->contacts.size(), 2u);
  EXPECT_EQ(s->contacts.get("alice"), book["alice"]);
  EXPECT_EQ(s->contacts.get("bob"), book["bob"]);
}

TEST_F(DaemonStateTest, IdentityAccessorsAgreeWithTheIdentity) {
  auto s = make_state();
  auto secret = s->our_peer_secret();
  // The peer secret's bytes match the identity's secret byte for byte.
  EXPECT_TRUE(std::equal(secret.view().begin(), secret.view().end(),
                         s->identity->secret.bytes().view().begin()));
  EXPECT_EQ(s->our_peer_key(), s->identity->public_key);
  EXPECT_EQ(s->our_signing_pubkey(), s->room_signing_key().public_key().bytes);
  // The room signing key is separate from the peer key: its public key equals our_signing_pubkey
  // but differs from the peer key's bytes.
  EXPECT_NE(s->our_signing_pubkey(), s->our_peer_key().bytes);
}

TEST_F(DaemonStateTest, PeerRecordNowChecksTheNick) {
  struct Case {
    std::optional<std::string> nick;
    std::optional<std::string> want_nick;  // none: an error
    std::string want_code;
    std::string want_message;
  };
  // A missing nick gives no_nick, and spaces are trimmed and letters lowered, so "  Alice_1 "
  // becomes "alice_1"; an empty nick, a space or "!", and 43 characters (one over 42) give
  // bad_nick.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "no_nick", "no local nick set"},
      {"alice", "alice", "", ""},
      {"  Alice_1 ", "alice_1", "", ""},
      {"", std::nullopt, "bad_nick", "nick must not be empty"},
      {"bad nick!", std::nullopt, "bad_nick", "nick may only contain a-z, 0-9, _ and -"},
      {std::string(43, 'a'), std::nullopt, "bad_nick", "nick too long (max 42)"},
  };
  auto s = make_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick.value_or("<none>"));
    // One state serves every case; update_cfg replaces its nick before each call.
    s->update_cfg([&](tosk_config::Config& cfg) { cfg.nick = c.nick; });
    const auto before = tosk_protocol::now_secs();
    auto r = s->peer_record_now();
    if (c.want_nick) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->nick.str(), *c.want_nick);
      EXPECT_EQ(r->peer_key, s->our_peer_key());
      // registered_ts is in seconds and falls between the clock read before the call and the one
      // after it.
      EXPECT_GE(r->registered_ts, before);
      EXPECT_LE(r->registered_ts, tosk_protocol::now_secs());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.want_code);
      EXPECT_EQ(r.error().message, c.want_message);
    }
  }
}

TEST(RelayLinkStateTest, NamesByIndex) {
  EXPECT_EQ(relay_state_name(RelayLinkState::Down), "down");
  EXPECT_EQ(relay_state_name(RelayLinkState::Reconnecting), "reconnecting");
  EXPECT_EQ(relay_state_name(RelayLinkState::Connected), "connected");
  EXPECT_EQ(relay_state_name(RelayLinkState::Updating), "updating");
  // Names follow the enum's order, with Updating as the fourth value.
  EXPECT_EQ(static_cast<int>(RelayLinkState::Updating), 3);
}

TEST_F(DaemonStateTest, AsyncCellHandsOutOneGuardAtATime) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    {
      auto g = co_await s->quiet.lock();
      // While the guard lives, try_lock fails; the write made through it is seen by the try_lock
      // after its scope ends.
      EXPECT_FALSE(s->quiet.try_lock());
      *g = true;
    }
    auto again = s->quiet.try_lock();
    TOSK_CO_ASSERT(again);
    EXPECT_TRUE(**again);
  });
}

}  // namespace
}  // namespace tosk_daemon::state
