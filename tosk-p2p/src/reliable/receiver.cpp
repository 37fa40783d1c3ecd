#include "tosk_p2p/reliable/receiver.h"

namespace tosk_p2p::reliable {

bool ReliableReceiver::wants(std::uint64_t seq) const {
  if (seq < next_expected_ || seq - next_expected_ > max_ahead) return false;
  return !buffered_.contains(seq);
}

Received ReliableReceiver::on_data(std::uint64_t seq, Bytes payload) {
  Received out;
  if (seq < next_expected_) {
    // A duplicate: acknowledge again, the first acknowledgement may be lost.
    out.ack = next_expected_ - 1;
    return out;
  }
  if (seq - next_expected_ > max_ahead) return out;
  if (seq == next_expected_) {
    out.released.push_back(std::move(payload));
    ++next_expected_;
    for (auto it = buffered_.find(next_expected_); it != buffered_.end();
         it = buffered_.find(next_expected_)) {
      buffered_bytes_ -= it->second.size();
      out.released.push_back(std::move(it->second));
      buffered_.erase(it);
      ++next_expected_;
    }
  } else if (!buffered_.contains(seq)) {
    // The next expected number is never refused, so a full buffer always
    // drains once the gap is filled.
    if (payload.size() > max_buffered_bytes - buffered_bytes_) return out;
    buffered_bytes_ += payload.size();
    buffered_.emplace(seq, std::move(payload));
  }
  if (next_expected_ > 0) out.ack = next_expected_ - 1;
  return out;
}

}  // namespace tosk_p2p::reliable
