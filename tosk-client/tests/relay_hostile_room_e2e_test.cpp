// A relay that lists a key of its own on the roster of alice's private room,
// as the member who registered first, and casts the room's teardown sealed
// by that key. The room is alice's: only the device that created it ends it.
// Real daemons at the stand-in relay, without tunnels.
#include <gtest/gtest.h>

#include "alice_and_bob.h"
#include "hostile_relay.h"

namespace tosk_test::hostile_room_e2e {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace server = tosk_protocol::signaling::server;
using tosk_protocol::PeerKey;
using tosk_protocol::PeerRecord;
using tosk_protocol::peer::PeerMessage;

std::vector<std::string> room_ids(Daemon& d) {
  std::vector<std::string> out;
  auto r = d.client().request_deadline(c::RoomList{}, 30s);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return out;
  if (const auto* list = r->get_if<resp::RoomList>()) {
    for (const auto& room : list->rooms) out.push_back(room.id);
  }
  return out;
}

TEST(HostileRelayRoom, AMemberTheRelayListedFirstCannotDestroyTheRoom) {
  AliceAndBob w;
  auto made = w.alice.client().request_deadline(c::RoomNew{"bob"}, 30s);
  ASSERT_TRUE(made) << made.error().message();
  const auto* created = made->get_if<resp::RoomCreated>();
  ASSERT_NE(created, nullptr);
  const auto hash = tosk_protocol::hex::decode<16>(created->code);
  ASSERT_TRUE(hash);
  const tosk_protocol::RendezvousHash room{*hash};
  const auto alice_key = PeerKey::from_hex(w.alice.peer_key_hex());
  ASSERT_TRUE(alice_key);

  // "eve" registered long before alice: by the roster she would own it.
  const auto relay_secret = tosk_protocol::crypto::X25519Secret::generate();
  std::vector<PeerRecord> roster{PeerRecord{tosk_protocol::Nick::from_stored("eve"), relay_secret.public_key(), 1},
                                 PeerRecord{tosk_protocol::Nick::from_stored("alice"), *alice_key,
                                            tosk_protocol::now_secs()}};
  ASSERT_TRUE(w.relay.control(
      push_line("alice", tosk_protocol::signaling::ServerMsg(server::RendezvousPeers{std::nullopt, room, roster}))));
  ASSERT_TRUE(w.relay.control(push_line(
      "alice", cast_sealed_by(relay_secret, "eve", "alice", *alice_key,
                              PeerMessage(tosk_protocol::peer::msg::Destroyed{room})))));
  drain_pushes(w.alice);

  EXPECT_TRUE(w.alice.proc->wait_for_stderr(
      [](const std::string& err) {
        return err.find("room destroy from a member who does not own it dropped") != std::string::npos;
      },
      30s))
      << w.alice.proc->err();
  const auto rooms = room_ids(w.alice);
  EXPECT_EQ(rooms, std::vector<std::string>{created->room_id}) << "the room stays";
}

}  // namespace
}  // namespace tosk_test::hostile_room_e2e
