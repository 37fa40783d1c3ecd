// The Asio side of `UdpSocket` and address conversion; for the library's own
// sources only.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "tosk_p2p/socket_set.h"

namespace tosk_p2p {

struct UdpSocket::Impl {
  explicit Impl(boost::asio::ip::udp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::udp::socket socket;
};

boost::asio::ip::udp::endpoint to_endpoint(const SockAddr& a);
SockAddr from_endpoint(const boost::asio::ip::udp::endpoint& e);

}  // namespace tosk_p2p
