/*
 * Converts SockAddr to and from Asio UDP endpoints, carrying the IPv6 scope id and flow label. It
 * also opens and binds UDP sockets held behind UdpSocket::Impl, and sends each datagram on the
 * socket whose family matches the destination. Errors come back as "io" Errors with context rather
 * than as exceptions.
 */
#include "tosk_p2p/socket_set.h"

#include <boost/asio/ip/v6_only.hpp>

#include "udp_impl.h"

namespace tosk_p2p {

namespace asio = boost::asio;
using asio::ip::udp;
using tosk_protocol::Error;
using tosk_protocol::Result;
using tosk_rt::Task;
using tosk_rt::use_tuple;

udp::endpoint to_endpoint(const SockAddr& a) {
  if (!a.v6()) {
    asio::ip::address_v4::bytes_type b;
    // Only the first four bytes form an IPv4 address.
    std::copy_n(a.ip.bytes.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(a.ip.bytes.begin(), 16, b.begin());
  udp::endpoint e(asio::ip::address_v6(b, a.scope_id), a.port);
  // address_v6 has no flow label field, so it is written directly into the sockaddr_in6, in
  // network byte order.
  reinterpret_cast<sockaddr_in6*>(e.data())->sin6_flowinfo = htonl(a.flowinfo);
  return e;
}

SockAddr from_endpoint(const udp::endpoint& e) {
  SockAddr a;
  a.port = e.port();
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.bytes.begin());
    return a;
  }
  const auto v6 = e.address().to_v6();
  auto b = v6.to_bytes();
  a.ip.v6 = true;
  std::copy(b.begin(), b.end(), a.ip.bytes.begin());
  a.scope_id = v6.scope_id();
  // The flow label is read back from the raw sockaddr and converted to host order.
  a.flowinfo = ntohl(reinterpret_cast<const sockaddr_in6*>(e.data())->sin6_flowinfo);
  return a;
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

std::optional<SockAddr> UdpSocket::local() const {
  boost::system::error_code ec;
  // Returns nullopt when the socket cannot report its address.
  auto e = impl_->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return from_endpoint(e);
}

namespace {
Error io_error(const boost::system::error_code& ec, std::string what) {
  return Error("io", ec.message()).context(std::move(what));
}
}  // namespace

Result<UdpSocket> bind_udp(tosk_rt::Executor ex, const SockAddr& addr) {
  udp::socket s(std::move(ex));
  boost::system::error_code ec;
  const auto ep = to_endpoint(addr);
  s.open(ep.protocol(), ec);
  if (ec) return std::unexpected(io_error(ec, "open UDP socket"));
  // v6_only keeps the IPv6 socket off IPv4 traffic, which leaves IPv4 to the separate IPv4 socket.
  if (addr.v6()) s.set_option(asio::ip::v6_only(true), ec);
  // Each step runs only if the previous one succeeded, so a single check reports whichever step
  // failed.
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(ep, ec);
  if (ec) return std::unexpected(io_error(ec, "bind UDP socket to " + addr.to_string()));
  return UdpSocket(std::make_unique<UdpSocket::Impl>(std::move(s)));
}

Result<UdpSocket> bind_v6_only(tosk_rt::Executor ex) {
  // The default address with the IPv6 flag set.
  SockAddr any;
  any.ip.v6 = true;
  return bind_udp(std::move(ex), any);
}

Task<Result<std::size_t>> SocketSet::send_to(SockAddr to, tosk_protocol::ByteView datagram) const {
  // Picks the socket by destination family. A missing socket is an error, not a silent drop.
  const auto& sock = to.v6() ? ipv6 : ipv4;
  if (!sock) co_return std::unexpected(Error("io", "no socket for address family"));
  const auto ep = to_endpoint(to);
  auto buf = asio::buffer(datagram.data(), datagram.size());
  // On success, returns the number of bytes sent.
  auto [ec, n] = co_await sock->impl().socket.async_send_to(buf, ep, use_tuple);
  if (ec) co_return std::unexpected(io_error(ec, "send to " + to.to_string()));
  co_return n;
}

}  // namespace tosk_p2p
