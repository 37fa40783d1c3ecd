// A daemon state whose tunnels run on a real transport bound on this
// machine, no STUN server and no connection: a send to any key starts an
// attempt, and what it queues is what would go out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "state_fixture.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/crypto/x25519.h"

namespace tosk_test {

class TunnelWorld : public tosk_daemon::state::testing::StateFixture {
 protected:
  using P2pTunnels = tosk_daemon::tunnel::P2pTunnels;

  // A state with a running transport (its sockets bound here) and no STUN.
  std::shared_ptr<P2pTunnels> start(bool stun_ready = true, tosk_p2p::TransportOptions options = {}) {
    make_state();
    auto bound = tosk_p2p::Transport::bind_dual(io.get_executor(), false);
    EXPECT_TRUE(bound);
    auto secret = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
    auto [transport, events] = tosk_p2p::Transport::spawn(io.get_executor(), std::move(secret),
                                                          std::move(bound->ipv4), std::move(bound->ipv6), std::move(options));
    events_.emplace(std::move(events));
    t = std::make_shared<P2pTunnels>(io.get_executor(), std::move(transport));
    if (stun_ready) t->set_stun_servers({});
    st->tunnels.set(t);
    return t;
  }

  // Runs `body` until it ends (the transport's loops never run out of
  // work, so the fixture's `run` would always wait its whole deadline).
  template <class F>
  void go(F body, std::chrono::seconds limit = std::chrono::seconds(5)) {
    bool done = false;
    boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done) << "did not finish before the deadline";
  }

  std::shared_ptr<P2pTunnels> t;
  std::optional<tosk_p2p::EventReceiver> events_;
};

}  // namespace tosk_test
