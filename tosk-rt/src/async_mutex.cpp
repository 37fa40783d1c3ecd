#include "tosk_rt/async_mutex.h"

namespace tosk_rt {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken on the spot: the channel completes every send by
  // posting, which costs a trip through the scheduler (often another
  // thread). Waiters keep their order: while any wait, the slot is full.
  if (try_lock()) co_return Guard(this);
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, use_tuple);
  (void)ec;  // the channel is never closed while the mutex lives
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace tosk_rt
