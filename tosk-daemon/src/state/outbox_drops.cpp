/*
 * Gathers outbox drops into one open burst under a mutex: note opens a burst on its first nonzero
 * drop and adds to it after, and settle hands the burst back once it has gone quiet or run too
 * long.
 */
#include "tosk_daemon/state/outbox_drops.h"

namespace tosk_daemon::state {

bool OutboxDrops::note(std::size_t dropped, std::size_t messages, Clock::time_point now) {
  if (dropped == 0) return false;
  std::lock_guard lock(mu_);
  open_.dropped += dropped;
  open_.messages += messages;
  last_ = now;
  // Returns true only for the call that opened the burst.
  if (began_) return false;
  began_ = now;
  return true;
}

std::optional<OutboxDrops::Burst> OutboxDrops::settle(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!began_) return std::nullopt;
  // Both must hold to keep waiting: a drop within quiet_gap and a burst younger than
  // longest_burst.
  if (now - last_ < quiet_gap && now - *began_ < longest_burst) return std::nullopt;
  const Burst done = open_;
  open_ = {};
  began_.reset();
  return done;
}

}  // namespace tosk_daemon::state
