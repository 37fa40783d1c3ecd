// Racing an operation against a timer: every wait for another party's answer
// has a deadline. The loser is cancelled.
#pragma once

#include <chrono>
#include <optional>

#include "tosk_rt/asio.h"

namespace tosk_rt {

// True when the operation finished before `limit`.
Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit);

namespace detail {
template <class T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// The operation's result, or nothing when `limit` passed first. The race
// itself is the one above, compiled once for every result type.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  std::optional<T> out;
  Task<void> body = detail::store_result(std::move(op), out);
  const bool in_time = co_await with_timeout(std::move(body), limit);
  if (!in_time) co_return std::nullopt;
  co_return out;
}

// Sleeps; returns early (false) if cancelled.
Task<bool> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tosk_rt
