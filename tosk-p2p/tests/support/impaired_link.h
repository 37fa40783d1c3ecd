// A UDP forwarder between two endpoints that loses, duplicates and reorders
// datagrams by a seeded generator, so a lossy path is the same on every run.
// Each side dials the link's address; a datagram from one side goes to the
// other. `freeze` makes one side vanish. For tests; one io_context thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <random>

#include "tosk_protocol/bytes.h"
#include "tosk_p2p/sock_addr.h"

namespace tosk_p2p::test {

struct Impairment {
  double loss = 0;       // chance a datagram is dropped
  double duplicate = 0;  // chance it is sent twice
  double reorder = 0;    // chance it is held back and sent after the next one
};

class ImpairedLink {
 public:
  ImpairedLink(boost::asio::io_context& io, SockAddr a, SockAddr b, Impairment imp, std::uint32_t seed);
  SockAddr address() const;
  // Datagrams from and to that side are dropped from now on.
  void freeze(const SockAddr& side) { frozen_ = side; }

  std::uint64_t received() const { return received_; }
  std::uint64_t forwarded() const { return forwarded_; }

 private:
  void read();
  void forward(const SockAddr& to, tosk_protocol::Bytes datagram);

  boost::asio::ip::udp::socket sock_;
  SockAddr a_, b_;
  Impairment imp_;
  std::mt19937 rng_;
  std::optional<SockAddr> frozen_;
  std::optional<std::pair<SockAddr, tosk_protocol::Bytes>> held_;
  tosk_protocol::Bytes buf_;
  boost::asio::ip::udp::endpoint from_;
  std::uint64_t received_ = 0;
  std::uint64_t forwarded_ = 0;
};

}  // namespace tosk_p2p::test
