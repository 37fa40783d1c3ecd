// A one-way signal that many tasks can wait for (the daemon's shutdown).
// Triggering twice is harmless. Thread-safe.
#pragma once

#include "tosk_rt/broadcast.h"

namespace tosk_rt {

class Latch {
 public:
  Latch() : b_(1) {}

  void trigger() {
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
    }
    b_.close();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Completes once the latch has fired (at once if it already has).
  Task<void> wait(Executor ex) {
    auto r = b_.subscribe(std::move(ex));
    if (fired()) co_return;
    for (;;) {
      auto got = co_await r.recv();
      if (got.closed) co_return;
    }
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  Broadcast<bool> b_;
};

}  // namespace tosk_rt
