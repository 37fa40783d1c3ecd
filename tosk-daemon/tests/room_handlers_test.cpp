// The room commands on a daemon state in a temporary home, with the relay's
// rendezvous answer played by the test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "room_world.h"
#include "tosk_mesh/room/room_dag.h"
#include "tosk_protocol/hex.h"
#include "tosk_daemon/handlers/rooms.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/state/relay_ops.h"

namespace tosk_daemon::handlers {
namespace {

using namespace std::chrono_literals;
namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;

// Answers the next relay round trip with a reserved rendezvous.
rt::Task<void> answer_reserve(std::shared_ptr<state::DaemonState> st, tosk_protocol::RendezvousHash hash) {
  while (st->pending_ops.size() == 0) (void)co_await rt::sleep_for(1ms);
  // answer_reserve polls every millisecond until the handler has queued a relay op, then replies
  // to the first pending id with the room's hash.
  const tosk_protocol::signaling::OpId op{st->pending_ops.ids().front()};
  (void)co_await st->deliver_op_reply(op, state::types::RendezvousOpReply{hash, 10});
}

class RoomHandlers : public tosk_test::RoomWorld {
 protected:
  template <class C>
  dispatch::Outcome call(C cmd, bool reserve = false) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor ex) -> rt::Task<void> {
      if (reserve) boost::asio::co_spawn(ex, answer_reserve(st, room), boost::asio::detached);
      out = co_await handle(st, std::move(cmd));
    });
    // out is set inside the coroutine, so it is read only after run returns.
    return *out;
  }
};

TEST_F(RoomHandlers, AcceptReadsEveryFormOfRoomId) {
  alice();
  const std::string hex = room.to_hex();
  std::string upper = hex;
  // An uppercase copy of the hex checks that ids are read without regard to case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string given;
    std::optional<std::string> error;  // the message; none when accepted
  };
  // A doubled rdz_ prefix, bare hex and uppercase hex are all accepted and turned into rdz_ plus
  // lowercase hex. 31 or 33 hex characters are refused, and the message echoes the text after any
  // prefix.
  const Case cases[] = {
      {"rdz_rdz_" + hex, std::nullopt},
      {hex, std::nullopt},
      {"rdz_" + upper, std::nullopt},
      {"rdz_" + hex.substr(1), "expected 32-char hex hash or rdz_<hash>, got: " + hex.substr(1)},
      {hex + "0", "expected 32-char hex hash or rdz_<hash>, got: " + hex + "0"},
  };
  for (const auto& c : cases) {
    auto out = call(tosk_protocol::cmd::RoomAccept{c.given});
    if (c.error) {
      ASSERT_FALSE(out) << c.given;
      EXPECT_EQ(out.error().code, "bad_room_id");
      EXPECT_EQ(out.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(out) << c.given;
    const auto* got = out->get_if<resp::RoomAccepted>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->room_id, "rdz_" + hex);
  }
  // Thirty-two characters pass the length check but are not hex, so they fail later with an
  // "invalid hex" message.
  auto bad = call(tosk_protocol::cmd::RoomAccept{std::string(32, 'g')});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_room_id");
  EXPECT_TRUE(bad.error().message.starts_with("invalid hex: "));
}

TEST_F(RoomHandlers, NewRoomStaysWhenItsInvitationCannotGo) {
  alice(false);
  // The reservation is answered but the invitation to bob cannot be delivered. The command fails
  // with p2p_unreachable, yet the entry, the store, the focus and the room list all keep the new
  // room.
  auto out = call(tosk_protocol::cmd::RoomNew{"bob"}, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "p2p_unreachable");
  const std::string id = state::hash_to_room_id(room);
  EXPECT_TRUE(st->rooms.entry(id));
  EXPECT_NE(st->room_store(room), nullptr);
  std::optional<state::types::FocusTarget> focus;
  run([&](rt::Executor) -> rt::Task<void> { focus = co_await st->focus.get(); });
  EXPECT_EQ(focus, state::types::FocusTarget::room(id));
  auto list = call(tosk_protocol::cmd::RoomList{});
  ASSERT_TRUE(list);
  const auto& rooms = list->get_if<resp::RoomList>()->rooms;
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].id, id);
  ASSERT_TRUE(rooms[0].root_hash_short);
  // The list shows a 12-character short form of the room's root hash.
  EXPECT_EQ(rooms[0].root_hash_short->size(), 12u);
}

TEST_F(RoomHandlers, TranscriptOfADestroyedRoomIsTheArchive) {
  alice();
  register_room({me(), tosk_test::record_of("bob", bob.key())});
  open(true);
  const std::string id = state::hash_to_room_id(room);
  auto live = call(tosk_protocol::cmd::RoomTranscript{id});
  ASSERT_TRUE(live);
  const auto before = live->get_if<resp::RoomTranscript>()->lines;
  EXPECT_EQ(before, std::vector<std::string>{"* alice created the room"});
  // After the destroy, the transcript is read from the archive: three lines opening with the
  // archived marker and ending with the destroy line, a full 64-hex root hash, and no room left in
  // the list.
  ASSERT_TRUE(call(tosk_protocol::cmd::RoomDestroy{id}));

  auto after = call(tosk_protocol::cmd::RoomTranscript{id});
  ASSERT_TRUE(after);
  const auto* t = after->get_if<resp::RoomTranscript>();
  ASSERT_EQ(t->lines.size(), 3u);
  EXPECT_EQ(t->lines[0], room::archived_marker);
  EXPECT_EQ(t->lines[2], "* alice destroyed the room");
  EXPECT_EQ(t->root_hash.size(), 64u);
  EXPECT_TRUE(call(tosk_protocol::cmd::RoomList{})->get_if<resp::RoomList>()->rooms.empty());

  // An id that names no room gives an empty transcript, not an error.
  auto unknown = call(tosk_protocol::cmd::RoomTranscript{"#12"});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->get_if<resp::RoomTranscript>()->root_hash.empty());
  EXPECT_TRUE(unknown->get_if<resp::RoomTranscript>()->lines.empty());
}

TEST_F(RoomHandlers, TranscriptOfAnOpenRoomWithNoEventsYetHasTheEmptyGraphsRoot) {
  alice();
  register_room({me(), tosk_test::record_of("bob", bob.key())});
  open(false);  // as after accepting: the store is open, nothing synced yet
  auto out = call(tosk_protocol::cmd::RoomTranscript{state::hash_to_room_id(room)});
  ASSERT_TRUE(out);
  const auto* t = out->get_if<resp::RoomTranscript>();
  EXPECT_TRUE(t->lines.empty());
  // A store with no events reports the root hash of an empty RoomDag for the same room hash,
  // written as 64 hex characters.
  EXPECT_EQ(t->root_hash, tosk_protocol::hex::encode(tosk_mesh::dag::RoomDag(room).root_hash()));
  EXPECT_EQ(t->root_hash.size(), 64u);
}

TEST_F(RoomHandlers, OnlyTheCreatorDestroysARoom) {
  alice();
  register_room({me(), tosk_test::record_of("bob", bob.key())});
  open(false);
  // Bob created the room; alice accepted his invitation.
  const auto created = by(bob, {}, tosk_test::room_kind::Created{bob.key()}, 1000);
  // Bob's Created event is applied as if received from bob, so alice's store records bob as the
  // creator.
  react::effect::Effect in(react::effect::fx::RecvRoomEvents{"bob", {created}, room, std::nullopt});
  run([&](rt::Executor) -> rt::Task<void> { co_await react::apply_effect(st, std::move(in)); });
  const std::string id = state::hash_to_room_id(room);
  auto refused = call(tosk_protocol::cmd::RoomDestroy{id});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "not_room_owner");
  // The refusal tells the user to leave instead; leaving then closes the store.
  EXPECT_NE(refused.error().message.find("tosk room leave"), std::string::npos) << refused.error().message;
  EXPECT_NE(st->room_store(room), nullptr) << "the room stays";
  EXPECT_EQ(call(tosk_protocol::cmd::RoomList{})->get_if<resp::RoomList>()->rooms.size(), 1u);
  ASSERT_TRUE(call(tosk_protocol::cmd::RoomLeave{id}));
  EXPECT_EQ(st->room_store(room), nullptr);
}

}  // namespace
}  // namespace tosk_daemon::handlers
