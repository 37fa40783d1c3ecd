// Blocking work run on a thread of its own while the caller waits: the
// client builds no async runtime. A task that ends by throwing is reported
// as an error under `join_context` (e.g. "join update task"), never a hang
// or a crash of the caller.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "tosk_protocol/error.h"

namespace tosk_cli::blocking {

template <class T>
tosk_protocol::Result<T> run(std::function<tosk_protocol::Result<T>()> work, std::string join_context) {
  std::optional<tosk_protocol::Result<T>> out;
  std::string crash;
  std::thread worker([&] {
    try {
      out.emplace(work());
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown failure";
    }
  });
  worker.join();
  if (!out) return std::unexpected(tosk_protocol::Error("internal", crash).context(std::move(join_context)));
  return std::move(*out);
}

}  // namespace tosk_cli::blocking
