#include "tosk_p2p/reliable/receiver.h"

namespace tosk_p2p::reliable {

Received ReliableReceiver::on_data(std::uint64_t seq, Bytes ciphertext) {
  Received out;
  if (seq < next_expected_) {
    // A duplicate: acknowledge again, the first acknowledgement may be lost.
    out.ack = next_expected_ - 1;
    return out;
  }
  if (seq - next_expected_ > max_ahead) return out;
  if (seq == next_expected_) {
    out.released.push_back(std::move(ciphertext));
    ++next_expected_;
    for (auto it = buffered_.find(next_expected_); it != buffered_.end();
         it = buffered_.find(next_expected_)) {
      out.released.push_back(std::move(it->second));
      buffered_.erase(it);
      ++next_expected_;
    }
  } else {
    buffered_.try_emplace(seq, std::move(ciphertext));
  }
  if (next_expected_ > 0) out.ack = next_expected_ - 1;
  return out;
}

}  // namespace tosk_p2p::reliable
