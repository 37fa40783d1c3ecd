/*
 * Tracks ciphertexts that are sent but not yet acknowledged, keyed by sequence number. on_send
 * assigns increasing numbers, on_ack drops entries cumulatively, due_retransmits hands back
 * entries whose last send is older than the timeout, and is_dead reports once any entry has been
 * sent too often.
 */
#include "tosk_p2p/reliable/sender.h"

#include <algorithm>

namespace tosk_p2p::reliable {

std::uint64_t ReliableSender::on_send(Bytes ciphertext, Clock::time_point now) {
  const std::uint64_t seq = next_seq_++;
  // tries starts at 1 because this first send counts.
  unacked_.insert_or_assign(seq, Unacked{std::move(ciphertext), now, 1});
  return seq;
}

void ReliableSender::on_ack(std::uint64_t n) {
  // Cumulative: acknowledging 5 with {3, 5, 7} outstanding leaves {7}.
  unacked_.erase(unacked_.begin(), unacked_.upper_bound(n));
}

std::vector<std::pair<std::uint64_t, Bytes>> ReliableSender::due_retransmits(
    Clock::time_point now, Clock::duration timeout) {
  std::vector<std::pair<std::uint64_t, Bytes>> due;
  for (auto& [seq, u] : unacked_) {
    if (now - u.last_sent < timeout) continue;
    u.last_sent = now;
    ++u.tries;
    // Returns a copy of the bytes. The entry stays until it is acknowledged.
    due.emplace_back(seq, u.bytes);
  }
  return due;
}

bool ReliableSender::is_dead(std::uint32_t max_sends) const {
  // Since tries counts the first send, max_sends 3 reports dead once some entry has been sent a
  // fourth time.
  return std::any_of(unacked_.begin(), unacked_.end(),
                     [&](const auto& e) { return e.second.tries > max_sends; });
}

}  // namespace tosk_p2p::reliable
