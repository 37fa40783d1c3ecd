/*
 * Joins many producers to one consumer per connection: copies of a ConnHandle push received
 * datagrams and outgoing frames into two bounded queues, and a single ConnReceiver drains them.
 * Both sides share one Shared block under a mutex. A one-slot channel only signals that something
 * may have changed, and the consumer always looks at the queues again. Destroying the last handle
 * copy destroys the Producer, which marks producers gone; the receiver's destructor marks the
 * receiver gone, after which every push fails.
 */
#include "tosk_p2p/conn_queue.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>

namespace tosk_p2p {

namespace asio = boost::asio;
using tosk_rt::Task;
using tosk_rt::use_tuple;

namespace conn_queue_detail {

struct Shared {
  explicit Shared(tosk_rt::Executor ex) : wake(std::move(ex), 1) {}
  std::mutex mu;
  std::deque<conn::Inbound> inbound;
  std::deque<conn::Send> outgoing;
  bool producers_gone = false;
  bool receiver_gone = false;
  // A token here means "look again"; one is enough however many arrived.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

struct Producer {
  explicit Producer(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  ~Producer() {
    {
      std::lock_guard lock(s->mu);
      s->producers_gone = true;
      // A receiver that is gone may be a coroutine frame being torn down
      // with its wait still parked in the channel: nothing to wake.
      if (s->receiver_gone) return;
    }
    s->wake.try_send(boost::system::error_code{});
  }
  std::shared_ptr<Shared> s;
};

}  // namespace conn_queue_detail

namespace {
template <class T>
bool push(conn_queue_detail::Shared& s, std::deque<T>& list, std::size_t cap, T item) {
  {
    std::lock_guard lock(s.mu);
    // A full queue and a departed receiver both reject the item; the caller learns this only from
    // the false result.
    if (s.receiver_gone || list.size() >= cap) return false;
    list.push_back(std::move(item));
  }
  // A failed try_send means a token is already pending, and that is enough.
  s.wake.try_send(boost::system::error_code{});
  return true;
}
}  // namespace

bool ConnHandle::try_inbound(conn::Inbound in) const {
  if (!p_) return false;
  auto& s = *p_->s;
  return push(s, s.inbound, conn_inbound_capacity, std::move(in));
}

bool ConnHandle::try_send(tosk_protocol::Bytes framed) const {
  if (!p_) return false;
  auto& s = *p_->s;
  return push(s, s.outgoing, conn_outgoing_capacity, conn::Send{std::move(framed)});
}

// The Shared block's address identifies the queue; an empty handle gives null.
const void* ConnHandle::queue_id() const { return p_ ? p_->s.get() : nullptr; }

ConnReceiver::ConnReceiver(std::shared_ptr<conn_queue_detail::Shared> s) : s_(std::move(s)) {}

ConnReceiver::~ConnReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->receiver_gone = true;
  // Queued items are released now rather than when the last handle goes.
  s_->inbound.clear();
  s_->outgoing.clear();
}

std::optional<conn::ConnCmd> ConnReceiver::try_recv() {
  std::lock_guard lock(s_->mu);
  // When both queues hold items, the receiver alternates between them. Taking a datagram clears
  // datagram_turn_, so the next pick is an outgoing frame, which sets it again. With outgoing
  // empty, datagrams are taken whatever the turn.
  const bool take_datagram =
      !s_->inbound.empty() && (datagram_turn_ || s_->outgoing.empty());
  if (take_datagram) {
    conn::ConnCmd cmd = std::move(s_->inbound.front());
    s_->inbound.pop_front();
    datagram_turn_ = false;
    return cmd;
  }
  if (!s_->outgoing.empty()) {
    conn::ConnCmd cmd = std::move(s_->outgoing.front());
    s_->outgoing.pop_front();
    datagram_turn_ = true;
    return cmd;
  }
  return std::nullopt;
}

bool ConnReceiver::producers_gone() const {
  std::lock_guard lock(s_->mu);
  return s_->producers_gone;
}

Task<std::optional<conn::ConnCmd>> ConnReceiver::recv() {
  // The local copy holds the shared block, and the channel being waited on, for the whole wait,
  // whatever happens to this object.
  auto shared = s_;
  for (;;) {
    if (auto cmd = try_recv()) co_return cmd;
    if (producers_gone()) {
      // A last push may have landed between the two looks.
      co_return try_recv();
    }
    auto [ec] = co_await shared->wake.async_receive(use_tuple);
    // A cancelled or closed channel ends receiving with no command.
    if (ec) co_return std::nullopt;
  }
}

Task<void> ConnReceiver::wait() {
  auto shared = s_;
  auto [ec] = co_await shared->wake.async_receive(use_tuple);
  (void)ec;  // cancelled or woken: the caller looks again either way
}

std::pair<ConnHandle, ConnReceiver> make_conn_queue(tosk_rt::Executor ex) {
  auto s = std::make_shared<conn_queue_detail::Shared>(std::move(ex));
  // One Producer per queue and every ConnHandle copy shares it, so its destructor runs when the
  // last copy goes.
  auto p = std::make_shared<conn_queue_detail::Producer>(s);
  return {ConnHandle(std::move(p)), ConnReceiver(std::move(s))};
}

}  // namespace tosk_p2p
