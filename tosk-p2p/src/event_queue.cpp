/*
 * A bounded channel carries TunnelEvents from any number of senders to one receiver.
 * make_event_queue creates the shared channel, gives EventSender a Producer that refers to it, and
 * gives EventReceiver its own reference. Only the receiver's destructor closes the channel, and
 * from then on every send reports false.
 */
#include "tosk_p2p/event_queue.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tosk_p2p {

namespace asio = boost::asio;
using tosk_rt::Task;
using tosk_rt::use_tuple;

namespace event_queue_detail {
struct Shared {
  Shared(tosk_rt::Executor ex, std::size_t cap) : chan(std::move(ex), cap) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, TunnelEvent)> chan;
};
// Closing an Asio channel discards what it buffers, so only the receiver
// closes it: senders going away must not lose the events they sent.
struct Producer {
  explicit Producer(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  std::shared_ptr<Shared> s;
};
}  // namespace event_queue_detail

Task<bool> EventSender::send(TunnelEvent ev) const {
  if (!p_) co_return false;
  // The shared_ptr copy keeps the channel alive while the coroutine is suspended.
  auto shared = p_->s;
  // Suspends while the buffer is full. An error code, such as after the receiver closed the
  // channel, makes the send report false.
  auto [ec] = co_await shared->chan.async_send(boost::system::error_code{}, std::move(ev), use_tuple);
  co_return !ec;
}

EventReceiver::EventReceiver(std::shared_ptr<event_queue_detail::Shared> s) : s_(std::move(s)) {}

EventReceiver::~EventReceiver() {
  // Closing fails both pending and later sends, so senders learn that no one is listening.
  if (s_) s_->chan.close();
}

Task<std::optional<TunnelEvent>> EventReceiver::recv() {
  auto shared = s_;
  auto [ec, ev] = co_await shared->chan.async_receive(use_tuple);
  // An error means the channel was closed, which callers see as end of stream.
  if (ec) co_return std::nullopt;
  co_return std::optional<TunnelEvent>(std::move(ev));
}

std::optional<TunnelEvent> EventReceiver::try_recv() {
  std::optional<TunnelEvent> out;
  // Returns at once. `out` stays empty when nothing is buffered.
  s_->chan.try_receive([&](boost::system::error_code ec, TunnelEvent ev) {
    if (!ec) out = std::move(ev);
  });
  return out;
}

std::pair<EventSender, EventReceiver> make_event_queue(tosk_rt::Executor ex, std::size_t capacity) {
  // The Producer and the receiver share this one channel object.
  auto s = std::make_shared<event_queue_detail::Shared>(std::move(ex), capacity);
  auto p = std::make_shared<event_queue_detail::Producer>(s);
  return {EventSender(std::move(p)), EventReceiver(std::move(s))};
}

}  // namespace tosk_p2p
