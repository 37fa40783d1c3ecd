// Room effects that reach other devices over tunnels: the member heartbeat
// goes to each listed device's own key and waits behind the tunnel it opens.
#include <gtest/gtest.h>

#include "tosk_daemon/react/room_effects.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/testing/keys.h"
#include "tunnel_world.h"

namespace tosk_daemon::react {
namespace {

namespace peer = tosk_protocol::peer;
using tosk_protocol::PeerKey;

class MeshHeartbeatOverTunnels : public tosk_test::TunnelWorld {};

// Bob is in the room on a laptop and a phone; the key known for his nick is
// a third one. Each listed device gets its heartbeat, queued behind its own
// attempt, and the nick's key gets none.
TEST_F(MeshHeartbeatOverTunnels, EachListedDeviceGetsOneQueuedBehindItsOwnAttempt) {
  start();
  const auto room = tosk_protocol::testing::hash_of(7);
  const PeerKey laptop = tosk_protocol::testing::key_of(1);
  const PeerKey phone = tosk_protocol::testing::key_of(2);
  const PeerKey known = tosk_protocol::testing::key_of(3);
  tosk_config::contacts::Contact bob;
  bob.routing_key_hex = known.to_hex();
  st->contacts.insert("bob", bob);
  go([&](rt::Executor) -> rt::Task<void> {
    for (const auto& key : {laptop, phone}) {
      tosk_protocol::PeerRecord rec{tosk_protocol::testing::nick_of("bob"), key, 1};
      auto beating = send_mesh_heartbeat(st, rec, room);
      co_await std::move(beating);
    }
  });
  for (const auto& key : {laptop, phone}) {
    const auto attempt = t->establishing.get(key);
    ASSERT_TRUE(attempt) << key.to_hex();
    ASSERT_EQ(attempt->queued.size(), 1u) << key.to_hex();
    auto beat = tosk_protocol::decode<peer::PeerMessage>(attempt->queued[0]);
    ASSERT_TRUE(beat);
    const auto* hb = beat->get_if<peer::msg::Heartbeat>();
    ASSERT_NE(hb, nullptr);
    EXPECT_EQ(hb->hash, room);
  }
  EXPECT_FALSE(t->establishing.contains(known));
}

}  // namespace
}  // namespace tosk_daemon::react
