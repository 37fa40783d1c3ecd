// The one queue from connections to the daemon's tunnel event loop: bounded
// (256 by default); a sender waits for room, and fails once the receiver is
// gone. The transport keeps a sender for its whole life, so the receiver
// waits for ever when nothing comes. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "tosk_rt/asio.h"
#include "tosk_p2p/events.h"

namespace tosk_p2p {

namespace event_queue_detail {
struct Shared;
struct Producer;
}  // namespace event_queue_detail

class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<event_queue_detail::Producer> p) : p_(std::move(p)) {}
  // Waits for room; false when the receiver is gone (the event is dropped).
  tosk_rt::Task<bool> send(TunnelEvent ev) const;
  explicit operator bool() const { return static_cast<bool>(p_); }

 private:
  std::shared_ptr<event_queue_detail::Producer> p_;
};

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<event_queue_detail::Shared> s);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();
  // The next event; nothing only when the wait was cancelled.
  tosk_rt::Task<std::optional<TunnelEvent>> recv();
  std::optional<TunnelEvent> try_recv();

 private:
  std::shared_ptr<event_queue_detail::Shared> s_;
};

std::pair<EventSender, EventReceiver> make_event_queue(tosk_rt::Executor ex, std::size_t capacity = 256);

}  // namespace tosk_p2p
