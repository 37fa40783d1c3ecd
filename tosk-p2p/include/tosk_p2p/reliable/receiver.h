// The receiving half of a tunnel's reliable delivery: puts ciphertexts back
// in the sender's order, drops duplicates and says what to acknowledge.
// Released ciphertexts come out strictly in sequence order, the order the
// session must decrypt them in. Data further than `max_ahead` beyond the next
// expected number is dropped unacknowledged, so a peer cannot make the buffer
// grow without bound. Single owner, not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tosk_protocol/bytes.h"

namespace tosk_p2p::reliable {

using tosk_protocol::Bytes;

// How far past the next expected number data is still kept.
inline constexpr std::uint64_t max_ahead = 1024;

struct Received {
  // The cumulative acknowledgement to send now, if any.
  std::optional<std::uint64_t> ack;
  // Ciphertexts released by this arrival, in order.
  std::vector<Bytes> released;
};

class ReliableReceiver {
 public:
  Received on_data(std::uint64_t seq, Bytes ciphertext);

  std::uint64_t next_expected() const { return next_expected_; }
  std::size_t buffered() const { return buffered_.size(); }

 private:
  std::uint64_t next_expected_ = 0;
  std::map<std::uint64_t, Bytes> buffered_;
};

}  // namespace tosk_p2p::reliable
