// Shared helpers of the transport tests: an io_context driven against a
// manual clock, loopback sockets, a fake first-message reader and STUN
// answers built by hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "tosk_protocol/stun.h"
#include "tosk_protocol/testing/stun.h"
#include "tosk_p2p/clock.h"
#include "tosk_p2p/sock_addr.h"
#include "tosk_p2p/transport.h"
#include "udp_impl.h"

namespace tosk_p2p::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tosk_protocol::Bytes;
using tosk_protocol::PeerKey;

inline SockAddr addr(std::string_view text) {
  auto a = SockAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SockAddr{});
}

inline SockAddr loopback_any() { return addr("127.0.0.1:0"); }

// Runs the io_context until `done` holds, moving the manual clock to the next
// sleeper's deadline whenever nothing else is ready; fails past `limit` of
// fake time.
inline void drive(asio::io_context& io, ManualClock& clock, const std::function<bool()>& done,
                  Duration limit = 60s) {
  const Instant end = clock.now() + limit;
  while (!done()) {
    io.restart();
    io.poll();
    if (done()) return;
    if (clock.now() >= end) {
      ADD_FAILURE() << "fake deadline passed";
      return;
    }
    // A datagram on loopback is ready at once, but give the reactor a turn.
    io.restart();
    io.run_for(1ms);
    if (done()) return;
    if (!clock.advance_to_next()) clock.advance(50ms);
  }
}

// Runs the io_context in real time until `done` or `limit`.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done, Duration limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(5ms);
  }
  return done();
}

template <class T>
std::optional<T> run_task(asio::io_context& io, ManualClock& clock, tosk_rt::Task<T> task, Duration limit = 60s) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    EXPECT_FALSE(e);
    out = std::move(v);
  });
  drive(io, clock, [&] { return out.has_value(); }, limit);
  return out;
}

inline PeerKey key_of(std::uint8_t b) {
  PeerKey k;
  k.bytes.fill(b);
  return k;
}

// A stand-in for the Noise first-message read: 96 bytes whose first 32 are
// the initiator's key and whose rest is one repeated byte (`fill`, which
// tells two attempts of one key apart); anything else does not read.
inline Bytes fake_message1(const PeerKey& initiator, std::uint8_t fill = 0xAA) {
  Bytes m(96, fill);
  std::copy(initiator.bytes.begin(), initiator.bytes.end(), m.begin());
  return m;
}

struct FakeReader {
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  ReadInitiatorKey fn() const {
    return [reads = reads](const tosk_protocol::crypto::X25519Secret&,
                           tosk_protocol::ByteView m) -> std::optional<PeerKey> {
      ++*reads;
      if (m.size() != 96) return std::nullopt;
      for (std::size_t i = 33; i < 96; ++i)
        if (m[i] != m[32]) return std::nullopt;
      PeerKey k;
      std::copy(m.begin(), m.begin() + 32, k.bytes.begin());
      return k;
    };
  }
};

inline Bytes handshake_packet(std::uint64_t conn_id, std::uint8_t step, Bytes message) {
  return tosk_protocol::p2p::Packet{conn_id, tosk_protocol::p2p::Handshake{step, std::move(message)}}.encode();
}

// A Binding Success Response carrying `mapped` (IPv4) as XOR-MAPPED-ADDRESS.
inline Bytes binding_response(const tosk_protocol::stun::TxId& id, const SockAddr& mapped) {
  tosk_protocol::stun::Ipv4Endpoint ep;
  std::copy_n(mapped.ip.bytes.begin(), 4, ep.addr.begin());
  ep.port = mapped.port;
  return tosk_protocol::testing::binding_response(id, ep);
}

// A plain loopback socket for the far side of a test.
struct Peer {
  explicit Peer(asio::io_context& io) : sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    sock.non_blocking(true);
  }
  SockAddr local() const { return from_endpoint(sock.local_endpoint()); }
  void send(const SockAddr& to, tosk_protocol::ByteView data) {
    sock.send_to(asio::buffer(data.data(), data.size()), to_endpoint(to));
  }
  // Without waiting: one datagram and its source, if any.
  std::optional<std::pair<Bytes, SockAddr>> poll() {
    Bytes buf(65536);
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return std::make_pair(std::move(buf), from_endpoint(from));
  }
  asio::ip::udp::socket sock;
};

// A transport on a fresh loopback socket.
inline std::pair<std::shared_ptr<Transport>, std::optional<EventReceiver>> loopback_transport(
    asio::io_context& io, TransportOptions opts) {
  auto sock = bind_udp(io.get_executor(), loopback_any());
  EXPECT_TRUE(sock);
  auto [t, rx] = Transport::spawn(io.get_executor(), tosk_protocol::crypto::X25519Secret::generate(),
                                  std::move(*sock), std::nullopt, std::move(opts));
  return {std::move(t), std::move(rx)};
}

// A STUN server stand-in: records each request with the fake time it
// arrived, answering with `mapped` when set.
struct FakeStun {
  FakeStun(asio::io_context& io, const ManualClock& clock, std::optional<SockAddr> mapped)
      : clock(clock), peer(io), mapped(mapped) {}
  void pump() {
    while (auto got = peer.poll()) {
      arrivals.push_back(clock.now());
      requests.push_back(got->first);
      if (mapped && got->first.size() == 20) {
        tosk_protocol::stun::TxId id;
        std::copy(got->first.begin() + 8, got->first.end(), id.begin());
        peer.send(got->second, binding_response(id, *mapped));
      }
    }
  }
  const ManualClock& clock;
  Peer peer;
  std::optional<SockAddr> mapped;
  std::vector<Instant> arrivals;
  std::vector<Bytes> requests;
};

// One probe of `server` through `transport`, driven on the manual clock.
inline std::optional<SockAddr> probe_once(asio::io_context& io, ManualClock& clock, Transport& transport,
                                          FakeStun& server) {
  std::optional<std::optional<SockAddr>> result;
  asio::co_spawn(io, probe::reflexive_probe(transport.probe_context(), server.peer.local()),
                 [&](std::exception_ptr e, std::optional<SockAddr> r) {
                   EXPECT_FALSE(e);
                   result = r;
                 });
  drive(io, clock, [&] {
    server.pump();
    return result.has_value();
  });
  EXPECT_TRUE(result);
  return result.value_or(std::nullopt);
}

}  // namespace tosk_p2p::test
