/*
 * A one-permit wakeup: notify posts into a channel with room for one message, and wait takes that
 * message or suspends until one arrives.
 */
#include "tosk_rt/wake.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tosk_rt {

// One message of room: the permit.
struct Wake::Slot {
  explicit Slot(Executor ex) : chan(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> chan;
};

Wake::Wake(Executor ex) : slot_(std::make_unique<Slot>(std::move(ex))) {}

Wake::~Wake() = default;

// A full channel makes try_send fail, so several notifies before a wait collapse into one permit.
void Wake::notify() { (void)slot_->chan.try_send(boost::system::error_code{}); }

Task<void> Wake::wait() { (void)co_await slot_->chan.async_receive(use_tuple); }

}  // namespace tosk_rt
