#include "tosk_daemon/rt/async_mutex.h"

namespace tosk_daemon::rt {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, use_tuple);
  (void)ec;  // the channel is never closed while the mutex lives
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace tosk_daemon::rt
