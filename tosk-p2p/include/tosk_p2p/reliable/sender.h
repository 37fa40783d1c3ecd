// The sending half of a tunnel's reliable delivery: numbers outgoing
// ciphertexts from 0, keeps each until a cumulative acknowledgement covers it
// and hands back those due for retransmission. Ciphertexts are resent as they
// were, never re-encrypted. No clock and no I/O: the caller passes the
// current instant. Single owner, not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tosk_protocol/bytes.h"

namespace tosk_p2p::reliable {

using tosk_protocol::Bytes;
using Clock = std::chrono::steady_clock;

struct Unacked {
  Bytes bytes;
  Clock::time_point last_sent;
  std::uint32_t tries = 0;  // sends so far, 1 after the first
};

class ReliableSender {
 public:
  // The ciphertext's number; it counts as sent once, at `now`.
  std::uint64_t on_send(Bytes ciphertext, Clock::time_point now);
  // Drops every entry numbered n or lower.
  void on_ack(std::uint64_t n);
  // Every entry last sent `timeout` or longer ago, ascending, as (number,
  // copy of the bytes); each counts one more try, sent at `now`.
  std::vector<std::pair<std::uint64_t, Bytes>> due_retransmits(Clock::time_point now,
                                                               Clock::duration timeout);
  // True when some entry was sent more than `max_sends` times.
  bool is_dead(std::uint32_t max_sends) const;

  std::uint64_t next_seq() const { return next_seq_; }
  const std::map<std::uint64_t, Unacked>& unacked() const { return unacked_; }

 private:
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, Unacked> unacked_;
};

}  // namespace tosk_p2p::reliable
