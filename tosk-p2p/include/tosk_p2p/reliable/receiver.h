// The receiving half of a tunnel's reliable delivery: puts payloads back in
// the sender's order, drops duplicates and says what to acknowledge.
// Released payloads come out strictly in sequence order. The connection
// hands over only data that has proved its origin, and the buffer is bounded
// twice, so a peer cannot make it grow: data further than `max_ahead` beyond
// the next expected number, or early data that would take the buffer past
// `max_buffered_bytes`, is dropped unacknowledged (the sender repeats it).
// Single owner, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tosk_protocol/bytes.h"

namespace tosk_p2p::reliable {

using tosk_protocol::Bytes;

// How far past the next expected number data is still kept.
inline constexpr std::uint64_t max_ahead = 1024;
// How many bytes of early data one connection keeps. Sixteen of the largest
// payloads; a file stream has at most eight chunks in flight.
inline constexpr std::size_t max_buffered_bytes = std::size_t{1} << 20;

struct Received {
  // The cumulative acknowledgement to send now, if any.
  std::optional<std::uint64_t> ack;
  // Payloads released by this arrival, in order.
  std::vector<Bytes> released;
};

class ReliableReceiver {
 public:
  // Whether `seq` is new and would be kept or released: worth checking
  // before `on_data`. Repeats and far-ahead numbers are not.
  bool wants(std::uint64_t seq) const;
  Received on_data(std::uint64_t seq, Bytes payload);

  std::uint64_t next_expected() const { return next_expected_; }
  std::size_t buffered() const { return buffered_.size(); }
  std::size_t buffered_bytes() const { return buffered_bytes_; }

 private:
  std::uint64_t next_expected_ = 0;
  std::map<std::uint64_t, Bytes> buffered_;
  std::size_t buffered_bytes_ = 0;
};

}  // namespace tosk_p2p::reliable
