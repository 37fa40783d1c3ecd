// The waiting read of the inbox store, apart from the store itself so that
// only the files that instantiate the store parse the coroutine and its
// timer race.
#pragma once

#include <boost/asio/this_coro.hpp>

#include "tosk_daemon/inbox/inbox_store.h"
#include "tosk_daemon/rt/alias.h"
#include "tosk_daemon/rt/timeout.h"

namespace tosk_daemon::inbox {

template <InboxRecordLike R>
rt::Task<std::vector<R>> BasicInboxStore<R>::wait_after(std::uint64_t after, std::size_t limit,
                                                        std::optional<tosk_protocol::Convo> convo,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        Keep keep) const {
  if (limit == 0) co_return std::vector<R>{};
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Subscribed before the read: an append that lands after it still wakes us.
    auto rx = changes_.subscribe(ex);
    Scan<R> seen = scan_after(after, limit, convo, keep);
    if (!seen.kept.empty()) co_return std::move(seen.kept);
    // What was read past is not read again on the next round.
    after = seen.examined;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::vector<R>{};
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto next = rx.recv();
    auto woke = co_await rt::with_timeout(std::move(next), deadline - now);
    if (!woke || woke->closed) co_return std::vector<R>{};
  }
}

}  // namespace tosk_daemon::inbox
