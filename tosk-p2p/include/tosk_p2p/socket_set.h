// The tunnel's UDP sockets, one per address family, shared by the receive
// loops, punch tasks, probes and every connection. A send is one system call;
// concurrent senders need no lock. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_rt/asio.h"
#include "tosk_p2p/sock_addr.h"

namespace tosk_p2p {

// One bound, registered UDP socket (Asio stays inside the library).
class UdpSocket {
 public:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();
  // None when the system cannot tell.
  std::optional<SockAddr> local() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A UDP socket bound to `addr` (port 0: the system picks); an IPv6 one is
// IPv6-only.
tosk_protocol::Result<UdpSocket> bind_udp(tosk_rt::Executor ex, const SockAddr& addr);
// The IPv6 unspecified address, port 0, IPv6-only.
tosk_protocol::Result<UdpSocket> bind_v6_only(tosk_rt::Executor ex);

struct SocketSet {
  std::shared_ptr<UdpSocket> ipv4;
  std::shared_ptr<UdpSocket> ipv6;

  // One datagram through the socket of the destination's family; with none,
  // the error "no socket for address family" (no fallback to the other).
  tosk_rt::Task<tosk_protocol::Result<std::size_t>> send_to(SockAddr to, tosk_protocol::ByteView datagram) const;
};

}  // namespace tosk_p2p
