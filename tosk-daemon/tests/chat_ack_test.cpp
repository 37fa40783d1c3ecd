// A direct chat over a tunnel is acknowledged only once the recipient holds
// it: stored now, or kept from an earlier copy. One it could not store gets
// no acknowledgement, so its sender keeps it and sends it again by the relay.
// Bob is the daemon state here, alice a bare transport on this machine.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "far_peer.h"
#include "relay_capture.h"
#include "state_events.h"
#include "tosk_config/testing/small_tmpfs.h"
#include "tosk_daemon/rt/timeout.h"
#include "tunnel_world.h"

namespace tosk_daemon::tunnel::chat_ack_test {
namespace {

using namespace std::chrono_literals;
namespace peer = tosk_protocol::peer;
using tosk_protocol::wire::WireEvent;

// Longer than a page: no room left in the inbox log's last one takes it.
std::string long_text(std::string head) { return head + " " + std::string(5000, '.'); }

peer::PeerMessage chat(std::string text, tosk_protocol::TimestampMs ts, std::uint64_t id) {
  return peer::PeerMessage(peer::msg::Chat{peer::WireRoom(peer::wire_room::Dm{}), long_text(std::move(text)), ts, id});
}

class ChatAck : public tosk_test::TunnelWorld {
 protected:
  // Bob's inbox (on a small tmpfs with `small_disk`), alice in his
  // contacts, a tunnel between them up.
  bool bring_up(bool small_disk = true) {
    if (small_disk) {
      if (!disk.ok()) return false;
      std::filesystem::create_directories(home.tosk_home());
      std::filesystem::create_directory_symlink(disk.root(), home.tosk_home() / "inbox");
    }
    start();
    st->update_cfg([](tosk_config::Config& c) { c.set_nick("bob"); });
    tosk_config::contacts::Contact c;
    c.routing_key_hex = alice.key.to_hex();
    st->contacts.insert("alice", c);
    seen.emplace(*st, io.get_executor());
    boost::asio::co_spawn(io, run_tunnel_events(st, std::move(*events_)), boost::asio::detached);
    t->transport->connect_candidates(alice.key, 5, {alice.addr()});
    until([&] { return t->transport->has_session(alice.key) && alice.seen->up; });
    return st->inbox() != nullptr;
  }
  void TearDown() override {
    if (st) st->shutdown.trigger();
  }
  template <class F>
  void until(F done) {
    go([&](rt::Executor) -> rt::Task<void> {
      while (!done()) (void)co_await rt::sleep_for(1ms);
    }, 20s);
  }
  // Sends a chat from alice (`from`, when given: her daemon restarted) and
  // waits until bob dealt with it: its acknowledgement, or (`stored` false)
  // his notice that it was not stored.
  void from_alice(peer::PeerMessage m, bool stored, tosk_test::FarPeer* from = nullptr) {
    tosk_test::FarPeer& sender = from != nullptr ? *from : alice;
    const std::uint64_t id = m.get_if<peer::msg::Chat>()->msg_id;
    const std::size_t notices_before = not_stored();
    ASSERT_TRUE(sender.send(st->our_peer_key(), m));
    until([&] {
      const auto acks = sender.seen->acks();
      if (stored) return std::find(acks.begin(), acks.end(), id) != acks.end();
      return not_stored() > notices_before;
    });
  }
  std::size_t not_stored() {
    for (const auto& code : tosk_test::Published::notice_codes(seen->events())) notices.push_back(code);
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), "dm_not_stored"));
  }
  // The acknowledgements bob cast through the relay to alice's device
  // since the last look.
  std::size_t relay_acks_to_alice() {
    std::vector<tosk_protocol::signaling::ClientMsg> sent;
    go([&](rt::Executor) -> rt::Task<void> { sent = tosk_test::decode_frames(co_await tosk_test::drain_written(st)); });
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& m) {
      const auto* cast = m.template get_if<tosk_protocol::signaling::client::RelayCastToDevice>();
      return cast != nullptr && cast->device_key == alice.key && cast->to == "alice";
    }));
  }
  std::vector<std::string> kept_texts() {
    std::vector<std::string> out;
    for (const auto& r : st->inbox()->read_after(0, 100)) {
      if (const auto* dm = r.event.get_if<WireEvent::Dm>()) out.push_back(dm->value.text);
    }
    return out;
  }

  tosk_config::testing::SmallTmpfs disk{home.root() / "small", 64 * 1024};
  tosk_test::FarPeer alice{io.get_executor()};
  std::optional<tosk_test::Published> seen;
  std::vector<std::string> notices;
};

TEST_F(ChatAck, OnlyAChatBobHoldsIsAcknowledged) {
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  ASSERT_TRUE(bring_up());
  ASSERT_TRUE(disk.fill());
  from_alice(chat("while the disk is full", 10, 1), false);

  disk.make_room();
  from_alice(chat("with room", 20, 2), true);
  // The same message again (the relay's copy, say): held already.
  from_alice(chat("with room", 20, 3), true);
  // The one not stored, sent again: stored now.
  from_alice(chat("while the disk is full", 10, 4), true);

  EXPECT_EQ(alice.seen->acks(), (std::vector<std::uint64_t>{2, 3, 4}));
  auto kept = kept_texts();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{long_text("while the disk is full"), long_text("with room")}));
}

// The first acknowledgement of a tunnel also goes through the relay, sealed
// to the sender's device: that is how its daemon learns this device
// acknowledges what the relay brings, which tunnels never show it. The
// others go over the tunnel only, until a new tunnel comes up.
TEST_F(ChatAck, ATunnelsFirstAcknowledgementAlsoGoesThroughTheRelay) {
  ASSERT_TRUE(bring_up(false));
  from_alice(chat("one", 10, 1), true);
  from_alice(chat("two", 20, 2), true);
  from_alice(chat("three", 30, 3), true);
  EXPECT_EQ(relay_acks_to_alice(), 1u);

  // Her daemon starts again: the same key, a new tunnel.
  tosk_test::FarPeer again(io.get_executor(), alice.secret_copy.clone());
  t->transport->connect_candidates(alice.key, 5, {again.addr()});
  until([&] { return again.seen->up; });
  from_alice(chat("four", 40, 4), true, &again);
  from_alice(chat("five", 50, 5), true, &again);
  EXPECT_EQ(relay_acks_to_alice(), 1u);
}

}  // namespace
}  // namespace tosk_daemon::tunnel::chat_ack_test
