// One connection's inbox: datagrams routed to it by the receive loops
// (at most 256 waiting) and framed payloads handed to it by the daemon (at
// most 1024, in order). Nobody waits on a connection: a full list refuses the
// item and the producer drops it. Handles are producers; when the last one
// goes, the connection sees its queue end once it has drained it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/p2p.h"
#include "tosk_rt/asio.h"
#include "tosk_p2p/sock_addr.h"

namespace tosk_p2p {

namespace conn {

// A datagram from `from`, already decoded.
struct Inbound {
  SockAddr from;
  tosk_protocol::p2p::Packet packet;
};
// One application payload, already in its compression frame.
struct Send {
  tosk_protocol::Bytes framed;
};
using ConnCmd = std::variant<Inbound, Send>;

}  // namespace conn

inline constexpr std::size_t conn_inbound_capacity = 256;
inline constexpr std::size_t conn_outgoing_capacity = 1024;

namespace conn_queue_detail {
struct Shared;
struct Producer;
}  // namespace conn_queue_detail

class ConnHandle {
 public:
  ConnHandle() = default;
  explicit ConnHandle(std::shared_ptr<conn_queue_detail::Producer> p) : p_(std::move(p)) {}
  // Without waiting; false when the list is full or the connection ended.
  bool try_inbound(conn::Inbound in) const;
  bool try_send(tosk_protocol::Bytes framed) const;
  // Which queue this is: two handles of one queue give the same value.
  const void* queue_id() const;
  explicit operator bool() const { return static_cast<bool>(p_); }

 private:
  std::shared_ptr<conn_queue_detail::Producer> p_;
};

class ConnReceiver {
 public:
  explicit ConnReceiver(std::shared_ptr<conn_queue_detail::Shared> s);
  ConnReceiver(ConnReceiver&&) noexcept = default;
  ConnReceiver& operator=(ConnReceiver&&) noexcept = default;
  // Marks the connection gone, so producers stop queueing.
  ~ConnReceiver();
  // The next command, alternating between datagrams and payloads when both
  // wait; nothing once every handle is gone and both lists are empty.
  tosk_rt::Task<std::optional<conn::ConnCmd>> recv();
  std::optional<conn::ConnCmd> try_recv();
  // Completes when something may have arrived or the last handle went (or
  // when cancelled); takes nothing, so the caller looks with `try_recv`.
  tosk_rt::Task<void> wait();
  // Every handle gone (commands may still wait).
  bool producers_gone() const;
  const void* queue_id() const { return s_.get(); }

 private:
  std::shared_ptr<conn_queue_detail::Shared> s_;
  bool datagram_turn_ = true;
};

std::pair<ConnHandle, ConnReceiver> make_conn_queue(tosk_rt::Executor ex);

}  // namespace tosk_p2p
