// A small pool of threads for blocking work (libcurl, hashing, file scans),
// so I/O threads never block. Started on first use and never joined: a job
// stuck in a network call must not hold up the process's exit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tosk_rt/asio.h"

namespace tosk_rt {

// Runs `job` on the blocking pool; the caller resumes on its own executor
// when it is done. An exception
// from the job reaches the caller; a cancelled caller stops waiting with
// `operation_aborted` while the job runs to its end.
Task<void> run_blocking_erased(std::function<void()> job);

// The job's result. The job and its result live in shared state, so a
// caller torn down mid-wait leaves nothing dangling for the pool thread.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto op = run_blocking_erased(std::function<void()>(std::move(f)));
    co_await std::move(op);
  } else {
    struct Slot {
      F f;
      std::optional<R> out;
    };
    auto slot = std::make_shared<Slot>(Slot{std::move(f), std::nullopt});
    auto op = run_blocking_erased([slot] { slot->out.emplace(slot->f()); });
    co_await std::move(op);
    co_return std::move(*slot->out);
  }
}

}  // namespace tosk_rt
