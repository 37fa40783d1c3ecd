// Refuses a first handshake message seen before under another conn id. A
// message 1 carries no freshness of its own: anyone who saw one on the path
// can send it again from elsewhere and get a second responder session for
// the initiator's key. Its ephemeral key makes every genuine attempt
// different, and a message that reads cannot be altered, so the same bytes
// under a different conn id are a replay. The initiator's own resends keep
// their conn id and pass. Messages are remembered by digest for `keep`, at
// most `capacity` of them (the oldest go first). Thread-safe: both receive
// loops use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_p2p/clock.h"

namespace tosk_p2p {

class FirstMessageGuard {
 public:
  using Digest = tosk_protocol::crypto::Blake3Hash;

  FirstMessageGuard(Duration keep, std::size_t capacity) : keep_(keep), capacity_(capacity) {}

  // True, and remembered, for a message not seen before or seen with this
  // same conn id; false for a replay. `message` is a message 1 that read.
  bool admit(tosk_protocol::ByteView message, std::uint64_t conn_id, Instant now);

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  struct Seen {
    std::uint64_t conn_id;
    Instant expires;
  };
  void forget_old_locked(Instant now);

  Duration keep_;
  std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<Digest, Seen, DigestHash> seen_;
  // Insertion order, which with one `keep` is also expiry order.
  std::deque<Digest> order_;
};

}  // namespace tosk_p2p
