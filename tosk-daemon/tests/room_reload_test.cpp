// Start-up's reload of rooms kept on disk, on a daemon state in a temporary
// home.
#include <gtest/gtest.h>

#include <fstream>

#include "state_events.h"
#include "state_fixture.h"
#include "relay_capture.h"
#include "room_world.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_daemon/state/room_reload.h"
#include "tosk_daemon/state/rooms.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
using tosk_config::testing::LogCapture;
using tosk_protocol::RendezvousHash;
using tosk_test::Published;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;


using tosk_protocol::testing::hash_of;

class RoomReload : public StateFixture {
 protected:
  void make_with_nick(std::optional<std::string> nick) {
    tosk_config::Config cfg;
    cfg.nick = std::move(nick);
    make_state(cfg);
  }
  // Writes a room store for h under rooms_dir, as a previous run would have left it on disk.
  void put_room(const RendezvousHash& h) {
    auto store = tosk_mesh::log::RoomStore::create(
        st->rooms_dir, tosk_mesh::log::RoomMeta{h, h.to_hex(), 1000, false});
    ASSERT_TRUE(store) << store.error().message();
  }
  // The relay's answer to the sign-in, naming this device.
  void named(const std::string& nick) {
    run([&](rt::Executor) -> rt::Task<void> {
      react::effect::Effect e(react::effect::fx::NickAccepted{nick});
      auto applying = react::apply_effect(st, std::move(e));
      co_await std::move(applying);
    });
  }
  void reload() {
    run([this](rt::Executor) -> rt::Task<void> { co_await rooms_sync::reload_rooms(st); });
  }
  // Everything the reload queued, as written to the relay, in queue order.
  std::vector<tosk_protocol::Bytes> written() {
    std::vector<tosk_protocol::Bytes> out;
    run([&](rt::Executor) -> rt::Task<void> { out = co_await tosk_test::drain_written(st); });
    return out;
  }
  // Builds the bytes expected on the relay connection for one op id and message.
  static tosk_protocol::Bytes frame(std::uint64_t op, const ClientMsg& msg) {
    return tosk_test::frame_of(op, msg);
  }
};

TEST_F(RoomReload, QueuesJoinThenPeersPerRoomInOrder) {
  make_with_nick("me");
  put_room(hash_of(1));
  put_room(hash_of(2));
  Published pub(*st, io.get_executor());
  LogCapture logs;
  // Taking one id shows where the reload's ids start.
  const std::uint64_t base = st->outbox->next_op_id().value;
  reload();

  const auto frames = written();
  ASSERT_EQ(frames.size(), 4u);
  // Rooms come in listing order; each join is followed by its own peers request.
  const RendezvousHash first = frames[0] == frame(base + 1, ClientMsg(client::RendezvousJoin{hash_of(1), st->our_peer_key()}))
                                   ? hash_of(1)
                                   : hash_of(2);
  const RendezvousHash second = first == hash_of(1) ? hash_of(2) : hash_of(1);
  // Ids run from base+1 to base+4: a join, then a peers request for one room, then the same pair
  // for the other.
  EXPECT_EQ(frames[0], frame(base + 1, ClientMsg(client::RendezvousJoin{first, st->our_peer_key()})));
  EXPECT_EQ(frames[1], frame(base + 2, ClientMsg(client::RendezvousPeers{first})));
  EXPECT_EQ(frames[2], frame(base + 3, ClientMsg(client::RendezvousJoin{second, st->our_peer_key()})));
  EXPECT_EQ(frames[3], frame(base + 4, ClientMsg(client::RendezvousPeers{second})));

  for (auto h : {hash_of(1), hash_of(2)}) {
    auto e = st->rooms.entry(hash_to_room_id(h));
    ASSERT_TRUE(e);
    // Each reloaded room is hosted by "me", uses its hex as code, and has a one-member roster
    // holding this device's key.
    EXPECT_EQ(e->host, "me");
    EXPECT_EQ(e->code, h.to_hex());
    EXPECT_EQ(e->mesh_hash, h);
    ASSERT_EQ(e->members.size(), 1u);
    EXPECT_EQ(e->members[0].nick.str(), "me");
    auto mesh = st->rooms.mesh_for(h);
    ASSERT_TRUE(mesh);
    ASSERT_EQ(mesh->value.roster().size(), 1u);
    EXPECT_EQ(mesh->value.roster()[0].peer_key, st->our_peer_key());
    EXPECT_TRUE(st->room_store(h));
  }
  // The whole reload logs one line and publishes the room list once, however many rooms it opens.
  EXPECT_EQ(logs.count("reloaded persisted room transcripts"), 1u);
  std::size_t lists = 0;
  for (const auto& e : pub.events()) lists += e.is<WireEvent::RoomList>();
  EXPECT_EQ(lists, 1u);
}

TEST_F(RoomReload, NothingWithoutANick) {
  make_with_nick(std::nullopt);
  put_room(hash_of(1));
  Published pub(*st, io.get_executor());
  reload();
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(pub.events().empty());
  // Without a nick no room is opened, nothing is written to the relay and nothing is published.
  EXPECT_FALSE(st->rooms.entry(hash_to_room_id(hash_of(1))));
}

TEST_F(RoomReload, ADaemonNamedByTheRelayReloadsThenAndOnlyOnce) {
  make_with_nick(std::nullopt);
  put_room(hash_of(1));
  reload();
  EXPECT_TRUE(written().empty());

  // The relay's naming starts the reload the missing nick held back: one join is sent and the room
  // and its store open.
  named("me");
  std::size_t joins = 0;
  for (const auto& m : tosk_test::decode_frames(written())) joins += m.is<client::RendezvousJoin>();
  EXPECT_EQ(joins, 1u);
  EXPECT_TRUE(st->rooms.entry(hash_to_room_id(hash_of(1))));
  EXPECT_TRUE(st->room_store(hash_of(1)));

  // Named again (a reconnect), or reloaded again: the room is already open.
  named("me");
  reload();
  EXPECT_TRUE(written().empty());
}

TEST_F(RoomReload, NothingWithABadNick) {
  // A nick that fails validation also keeps the reload from sending anything.
  make_with_nick("Not A Nick!");
  put_room(hash_of(1));
  reload();
  EXPECT_TRUE(written().empty());
}

TEST_F(RoomReload, EmptyFolderSaysNothing) {
  make_with_nick("me");
  Published pub(*st, io.get_executor());
  LogCapture logs;
  reload();
  // An empty rooms folder gives no log line, no events and no frames.
  EXPECT_EQ(logs.count("reloaded persisted room transcripts"), 0u);
  EXPECT_TRUE(pub.events().empty());
  EXPECT_TRUE(written().empty());
}

TEST_F(RoomReload, DamagedTailIsReportedAndTheRoomUsed) {
  make_with_nick("me");
  const auto h = hash_of(3);
  put_room(h);
  {
    // The appended bytes start a frame but end early. The reload logs the damaged tail with a
    // truncated= field and still opens the room, queuing its join and peers request.
    std::ofstream log(st->rooms_dir / h.to_hex() / "log.dat", std::ios::binary | std::ios::app);
    log << "\x05\x00\x00";  // a torn frame
  }
  LogCapture logs;
  reload();
  EXPECT_EQ(logs.count("recovered a room transcript with a damaged tail"), 1u);
  EXPECT_EQ(logs.count("truncated="), 1u);
  EXPECT_TRUE(st->rooms.entry(hash_to_room_id(h)));
  EXPECT_EQ(written().size(), 2u);
}

// The peers request is asked for but not awaited: its answer fills the room
// and is acknowledged, with no warning about an operation nobody waits for.
TEST_F(RoomReload, PeersAnswerIsExpectedAndAcknowledgedQuietly) {
  make_with_nick("me");
  put_room(hash_of(1));
  const std::uint64_t base = st->outbox->next_op_id().value;
  reload();
  ASSERT_EQ(written().size(), 2u);
  LogCapture logs;
  run([&](rt::Executor) -> rt::Task<void> {
    // The peers request is op base+2, since base+1 was the join; this delivers an empty answer to
    // it.
    react::effect::Effect answer(react::effect::fx::DeliverRendezvousPeers{{}, OpId{base + 2}});
    auto applying = react::apply_effect(st, std::move(answer));
    co_await std::move(applying);
    EXPECT_EQ(co_await st->outbox->pending_count(), 1u);  // the join's own answer is still due
  });
  // The answer is taken without a warning, and its op is removed from the pending set.
  EXPECT_EQ(logs.count("deliver_lookup: no pending op"), 0u);
  EXPECT_FALSE(st->pending_ops.contains(base + 2));
}

// A relay that never answers the peers request: the request is forgotten
// once overdue, not kept pending and sent again after every reconnect.
TEST_F(RoomReload, AnUnansweredPeersRequestIsForgottenOnceOverdue) {
  make_with_nick("me");
  std::uint64_t overdue = 0;
  std::uint64_t fresh = 0;
  run([&](rt::Executor) -> rt::Task<void> {
    ClientMsg first(client::RendezvousPeers{hash_of(1)});
    // A zero timeout makes this request overdue at once; the second request uses the default
    // timeout.
    auto asking = enqueue_unawaited<types::RendezvousPeersOpReply>(*st, std::move(first), std::chrono::seconds(0));
    const OpId a = co_await std::move(asking);
    overdue = a.value;
    ClientMsg second(client::RendezvousPeers{hash_of(2)});
    auto asking_again = enqueue_unawaited<types::RendezvousPeersOpReply>(*st, std::move(second));
    const OpId b = co_await std::move(asking_again);
    fresh = b.value;
    // Forgetting drops only the overdue request. After that one op is still pending, and only the
    // fresh request's frame is left to write.
    co_await forget_unanswered_ops(*st);
    EXPECT_EQ(co_await st->outbox->pending_count(), 1u);
  });
  EXPECT_FALSE(st->pending_ops.contains(overdue));
  EXPECT_TRUE(st->pending_ops.contains(fresh));
  EXPECT_EQ(written().size(), 1u);
}

}  // namespace
}  // namespace tosk_daemon::state
