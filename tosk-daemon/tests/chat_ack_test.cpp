// A direct chat over a tunnel is acknowledged only once the recipient holds
// it: stored now, or kept from an earlier copy. One it could not store gets
// no acknowledgement, so its sender keeps it and sends it again by the relay.
// Bob is the daemon state here, alice a bare transport on this machine.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "far_peer.h"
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
  // Bob's inbox on a small tmpfs, alice in his contacts, a tunnel between
  // them up.
  bool bring_up() {
    if (!disk.ok()) return false;
    std::filesystem::create_directories(home.tosk_home());
    std::filesystem::create_directory_symlink(disk.root(), home.tosk_home() / "inbox");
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
  // Sends a chat from alice and waits until bob dealt with it: its
  // acknowledgement, or (`stored` false) his notice that it was not stored.
  void from_alice(peer::PeerMessage m, bool stored) {
    const std::uint64_t id = m.get_if<peer::msg::Chat>()->msg_id;
    const std::size_t notices_before = not_stored();
    ASSERT_TRUE(alice.send(st->our_peer_key(), m));
    until([&] {
      const auto acks = alice.seen->acks();
      if (stored) return std::find(acks.begin(), acks.end(), id) != acks.end();
      return not_stored() > notices_before;
    });
  }
  std::size_t not_stored() {
    for (const auto& code : tosk_test::Published::notice_codes(seen->events())) notices.push_back(code);
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), "dm_not_stored"));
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

}  // namespace
}  // namespace tosk_daemon::tunnel::chat_ack_test
