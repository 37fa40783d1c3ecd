// Another daemon's tunnel transport, bare, for tests of the tunnel manager
// on this machine: it admits any key, keeps every peer message its
// connections deliver and, when asked to, acknowledges each direct chat the
// way a daemon does once it has filed it.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_p2p/transport.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_test {

// Timings that never give up on a busy peer: these tests load connections far
// beyond what the default silence limits expect of a sanitizer build.
inline tosk_p2p::Timings patient_timings() {
  tosk_p2p::Timings t;
  t.dead_after = std::chrono::minutes(10);
  t.data_tries = 1'000'000;
  t.probe_wait = std::chrono::seconds(2);
  return t;
}

inline tosk_protocol::peer::PeerMessage direct_chat(std::uint64_t id) {
  namespace peer = tosk_protocol::peer;
  return peer::PeerMessage(peer::msg::Chat{peer::WireRoom(peer::wire_room::Dm{}), fmt::format("m{}", id), 1, id});
}

// What reached a far peer through its tunnels.
struct FarSeen {
  bool up = false;
  std::atomic<bool> acking{false};  // answer each direct chat with its acknowledgement
  std::vector<tosk_protocol::peer::PeerMessage> messages;

  std::vector<std::uint64_t> acks() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages) {
      if (const auto* a = m.get_if<tosk_protocol::peer::msg::Ack>()) out.push_back(a->msg_id);
    }
    return out;
  }
  std::vector<std::uint64_t> chats() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages) {
      if (const auto* c = m.get_if<tosk_protocol::peer::msg::Chat>()) out.push_back(c->msg_id);
    }
    return out;
  }
};

struct FarPeer {
  explicit FarPeer(tosk_daemon::rt::Executor ex) : FarPeer(ex, tosk_protocol::crypto::X25519Secret::generate()) {}
  // The same device again (a restarted daemon): a fresh transport for `secret`.
  FarPeer(tosk_daemon::rt::Executor ex, tosk_protocol::crypto::X25519Secret secret) : secret_copy(secret.clone()) {
    key = secret.public_key();
    auto bound = tosk_p2p::Transport::bind_dual(ex, false);
    EXPECT_TRUE(bound && bound->ipv4);
    tosk_p2p::TransportOptions options;
    options.timings = patient_timings();
    options.known_key = [](const tosk_protocol::PeerKey&) { return true; };
    auto [spawned, events] = tosk_p2p::Transport::spawn(ex, std::move(secret), std::move(bound->ipv4), std::nullopt,
                                                        std::move(options));
    transport = std::move(spawned);
    boost::asio::co_spawn(ex, keep(seen, transport, std::move(events)), boost::asio::detached);
  }

  static tosk_daemon::rt::Task<void> keep(std::shared_ptr<FarSeen> seen, std::weak_ptr<tosk_p2p::Transport> weak,
                                          tosk_p2p::EventReceiver events) {
    for (;;) {
      auto next = events.recv();
      auto ev = co_await std::move(next);
      if (!ev) co_return;
      if (std::holds_alternative<tosk_p2p::tunnel_event::Established>(*ev)) seen->up = true;
      if (auto* m = std::get_if<tosk_p2p::tunnel_event::Message>(&*ev)) {
        auto msg = tosk_protocol::decode<tosk_protocol::peer::PeerMessage>(m->payload);
        EXPECT_TRUE(msg);
        if (!msg) continue;
        const auto* chat = msg->get_if<tosk_protocol::peer::msg::Chat>();
        if (chat != nullptr && seen->acking) {
          const tosk_protocol::peer::PeerMessage ack(tosk_protocol::peer::msg::Ack{chat->msg_id});
          const tosk_protocol::Bytes encoded = tosk_protocol::encode(ack);
          if (auto t = weak.lock()) (void)t->send_to_peer(m->peer, encoded);
        }
        seen->messages.push_back(std::move(*msg));
      }
    }
  }

  tosk_p2p::SockAddr addr() const {
    return tosk_p2p::SockAddr{tosk_p2p::IpAddr::v4_of(127, 0, 0, 1), transport->v4_local()->port};
  }
  bool send(const tosk_protocol::PeerKey& to, const tosk_protocol::peer::PeerMessage& msg) const {
    const tosk_protocol::Bytes encoded = tosk_protocol::encode(msg);
    return transport->send_to_peer(to, encoded);
  }

  tosk_protocol::crypto::X25519Secret secret_copy;
  tosk_protocol::PeerKey key;
  std::shared_ptr<tosk_p2p::Transport> transport;
  std::shared_ptr<FarSeen> seen = std::make_shared<FarSeen>();
};

}  // namespace tosk_test
