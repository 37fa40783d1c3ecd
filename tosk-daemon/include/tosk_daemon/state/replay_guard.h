// The replay guard of sealed messages: the (sender key, nonce) pairs already
// opened, so the same sealed message is never opened twice. It keeps the
// newest 16384 pairs and forgets the oldest first; it never empties itself,
// so a flood of new messages cannot make an older one acceptable again until
// it has been pushed out by 16384 newer ones. Given a file, it survives a
// restart: "sealed-nonces.dat" holds the 8 bytes "toskrpg1", then per pair
// the 32-byte sender key and the 24-byte nonce, oldest first; new pairs are
// appended, and the file is rewritten from the set before it holds more than
// twice the set's capacity. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "tosk_config/env.h"
#include "tosk_daemon/state/bounded_set.h"
#include "tosk_protocol/bytes.h"

namespace tosk_daemon::state {

inline constexpr std::size_t sealed_nonce_capacity = 16384;

class ReplayGuard {
 public:
  explicit ReplayGuard(std::size_t capacity = sealed_nonce_capacity) : seen_(capacity) {}

  // Loads the pairs kept at `path` (a torn last entry is left out; a file
  // that is not a guard's is started afresh) and keeps every new pair there
  // from now on. `env` names the home folder the writer creates. A failed
  // write is logged; the guard then goes on in memory.
  void persist_to(std::filesystem::path path, tosk_config::Env env);

  // True when the pair is new (and now remembered); false for a replay.
  bool note(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce);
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
  struct FileTarget {
    std::filesystem::path path;
    tosk_config::Env env;
  };
  // Under `file_mu_`.
  void rewrite_locked();
  void append_locked(const Pair& p);

  BoundedSet<Pair, PairHash> seen_;
  std::mutex file_mu_;                // serialises writes of the file
  std::optional<FileTarget> file_;     // guarded by file_mu_
  std::size_t file_entries_ = 0;      // guarded by file_mu_
};

}  // namespace tosk_daemon::state
