// Runs a task on another executor (a connection's strand) and awaits it,
// passing the caller's cancellation on. Include only where it is used: it
// pulls in co_spawn.
//
// Awaiting `co_spawn(other, task, use_awaitable)` directly is not safe to
// cancel: the forwarder it installs posts a raw pointer to its own signal
// onto `other`, and when the task's end reaches the caller first the caller
// drops the forwarder before that post runs. Here the signal is shared with
// the post, so a cancellation racing the task's end finds it alive.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "tosk_rt/asio.h"

namespace tosk_rt {

// `body` runs on `ex`; the result (or exception) comes back to the caller's
// executor. A cancellation of the caller is emitted to `body` on `ex`.
template <class T, class OnExecutor>
Task<T> on_strand(OnExecutor ex, Task<T> body) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto init = [ex, sig](auto handler, Task<T> task) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([ex, sig](asio::cancellation_type type) {
        asio::dispatch(ex, [sig, type] { sig->emit(type); });
      });
    }
    // The signal is emitted on `ex` only, so co_spawn's own forwarder, which
    // now hangs off `sig`, runs inline there and lives as long as `sig`.
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(sig->slot(), std::move(handler)));
  };
  if constexpr (std::is_void_v<T>) {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(init), asio::use_awaitable, std::move(body));
    co_await std::move(op);
  } else {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(init), asio::use_awaitable, std::move(body));
    co_return co_await std::move(op);
  }
}

}  // namespace tosk_rt
