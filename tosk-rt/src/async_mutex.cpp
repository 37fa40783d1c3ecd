#include "tosk_rt/async_mutex.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tosk_rt {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken on the spot: the channel completes every send by
  // posting, which costs a trip through the scheduler (often another
  // thread). Waiters keep their order: while any wait, the slot is full.
  if (try_lock()) co_return Guard(this);
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, use_tuple);
  // A cancelled wait holds nothing: a guard here would let the caller in
  // beside the holder, then unlock the holder's turn. It ends the waiting
  // coroutine the way every other cancelled operation does, so a task set
  // counts it as cancelled, not as a fault.
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace tosk_rt
