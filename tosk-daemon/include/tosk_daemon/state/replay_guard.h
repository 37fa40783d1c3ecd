// The replay guard of sealed messages: the (sender key, nonce) pairs already
// opened, so the same sealed message is never opened twice. It keeps the
// newest 16384 pairs and forgets the oldest first; it never empties itself,
// so a flood of new messages cannot make an older one acceptable again until
// it has been pushed out by 16384 newer ones. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "tosk_daemon/state/bounded_set.h"
#include "tosk_protocol/bytes.h"

namespace tosk_daemon::state {

inline constexpr std::size_t sealed_nonce_capacity = 16384;

class ReplayGuard {
 public:
  explicit ReplayGuard(std::size_t capacity = sealed_nonce_capacity) : seen_(capacity) {}

  // True when the pair is new (and now remembered); false for a replay.
  bool note(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce) {
    return seen_.insert(Pair{sender, nonce});
  }
  // Whether the pair was seen, without remembering it.
  bool seen(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce) const {
    return seen_.contains(Pair{sender, nonce});
  }
  std::size_t size() const { return seen_.size(); }

 private:
  struct Pair {
    tosk_protocol::ByteArray<32> sender{};
    tosk_protocol::ByteArray<24> nonce{};
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
      const std::hash<std::string_view> h;
      return h(view(p.sender)) ^ (h(view(p.nonce)) * 0x9e3779b97f4a7c15ULL);
    }
    template <std::size_t N>
    static std::string_view view(const tosk_protocol::ByteArray<N>& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
  };
  BoundedSet<Pair, PairHash> seen_;
};

}  // namespace tosk_daemon::state
