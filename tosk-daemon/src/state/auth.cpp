/*
 * Takes units from two atomic counters with compare-and-swap loops that stop at zero, so each
 * concurrent taker consumes a different unit.
 */
#include "tosk_daemon/state/auth.h"

#include <algorithm>

namespace tosk_daemon::state::auth {

std::uint64_t AuthFlow::take_identify_answer() {
  std::uint64_t cur = outstanding_.load(std::memory_order_acquire);
  while (cur != 0 &&
         !outstanding_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
  }
  // The result is the count before the take, so 0 means nothing was outstanding.
  return cur;
}

bool AuthFlow::take_hello_ack() {
  std::uint64_t cur = hellos_.load(std::memory_order_acquire);
  while (cur != 0 &&
         !hellos_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  return cur != 0;
}

void AuthFlow::discard_outstanding_identifies(std::uint64_t n) {
  std::uint64_t cur = outstanding_.load(std::memory_order_acquire);
  // At most cur is subtracted; for example, cur 3 with n 5 leaves 0, not a wrapped value.
  while (!outstanding_.compare_exchange_weak(cur, cur - std::min(cur, n), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
  }
}

}  // namespace tosk_daemon::state::auth
