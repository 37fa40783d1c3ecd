// A wake-up call for one task that sleeps until something changed: `notify`
// never waits and leaves one permit, so a call that comes before the wait is
// not lost, and many calls while nobody waits collapse into one. The waiter
// looks at what changed itself. Thread-safe.
#pragma once

#include <memory>

#include "tosk_rt/asio.h"

namespace tosk_rt {

class Wake {
 public:
  explicit Wake(Executor ex);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify();
  // Completes at the first `notify` since the last wait ended (at once when
  // one came meanwhile). Cancellable: a cancelled wait takes no permit.
  Task<void> wait();

 private:
  struct Slot;
  std::unique_ptr<Slot> slot_;
};

}  // namespace tosk_rt
