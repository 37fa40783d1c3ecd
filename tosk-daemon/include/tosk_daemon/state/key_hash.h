// Hashes for byte-array keys of the daemon's concurrent maps and sets (peer
// keys, room keys, transfer ids, sealed-message nonces). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

struct BytesHash {
  template <std::size_t N>
  std::size_t operator()(const tosk_protocol::ByteArray<N>& b) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::size_t operator()(const tosk_protocol::PeerKey& k) const noexcept { return (*this)(k.bytes); }
};

// A sealed message already opened: the sender's key and the message nonce.
struct SealedNonce {
  tosk_protocol::ByteArray<32> sender{};
  tosk_protocol::ByteArray<24> nonce{};
  friend bool operator==(const SealedNonce&, const SealedNonce&) = default;
};

struct SealedNonceHash {
  std::size_t operator()(const SealedNonce& n) const noexcept {
    const BytesHash h;
    return h(n.sender) ^ (h(n.nonce) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace tosk_daemon::state
