/*
 * Relays datagrams between the two known sides through one loopback socket. The constructor starts
 * a receive loop that re-arms itself after each datagram. forward() draws loss, duplication and
 * holding from the seeded generator, and a held datagram goes out right after the next one sent.
 */
#include "support/impaired_link.h"

#include "udp_impl.h"

namespace tosk_p2p::test {

namespace asio = boost::asio;

ImpairedLink::ImpairedLink(asio::io_context& io, SockAddr a, SockAddr b, Impairment imp, std::uint32_t seed)
    : sock_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      a_(a),
      b_(b),
      imp_(imp),
      rng_(seed),
      buf_(65536) {
  read();
}

SockAddr ImpairedLink::address() const { return from_endpoint(sock_.local_endpoint()); }

void ImpairedLink::read() {
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
    // An aborted read ends the loop without re-arming; any other error still reads again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      ++received_;
      const SockAddr from = from_endpoint(from_);
      const bool known = from == a_ || from == b_;
      // Datagrams from unknown sources are counted as received but never forwarded.
      if (known && from != frozen_) {
        const SockAddr to = from == a_ ? b_ : a_;
        if (to != frozen_) forward(to, tosk_protocol::Bytes(buf_.begin(), buf_.begin() + n));
      }
    }
    read();
  });
}

void ImpairedLink::forward(const SockAddr& to, tosk_protocol::Bytes d) {
  std::uniform_real_distribution<double> chance(0, 1);
  // Draw all three every time, so one setting does not shift the others.
  const bool lose = chance(rng_) < imp_.loss;
  const bool dup = chance(rng_) < imp_.duplicate;
  const bool hold = chance(rng_) < imp_.reorder;
  if (lose) return;
  auto send = [&](const SockAddr& dest, const tosk_protocol::Bytes& bytes) {
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(bytes), to_endpoint(dest), 0, ec);
    if (!ec) ++forwarded_;
  };
  // Only one datagram is held at a time: while one is held, a hold roll sends at once, followed by
  // the held one.
  if (hold && !held_) {
    held_.emplace(to, std::move(d));
    return;
  }
  send(to, d);
  if (dup) send(to, d);
  if (held_) {
    send(held_->first, held_->second);
    held_.reset();
  }
}

}  // namespace tosk_p2p::test
