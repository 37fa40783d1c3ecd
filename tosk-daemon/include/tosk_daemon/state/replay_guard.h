// The replay guard of sealed messages: the (sender key, id) pairs already
// opened, so the same sealed message is never opened twice. A message notes
// one pair (its nonce) or up to three (a direct message also notes its copy
// id, so a copy sealed again after its sender's restart is known too, and
// once acknowledged an id derived from its nonce, so the same envelope sent
// again is acknowledged again unopened). The guard remembers the newest
// 16384 messages: it keeps three times as many pairs and forgets the oldest
// first, so a message is forgotten only once at least 16384 newer ones came. It never empties itself, so a flood cannot make an
// older message acceptable again before that.
//
// Given a file, it survives a restart: "sealed-nonces.dat" holds the 8 bytes
// "toskrpg1", then per pair the 32-byte sender key and the 24-byte id, oldest
// first; new pairs are appended, and the file is rewritten from the set
// before it holds more than twice the pairs the set keeps. Thread-safe.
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
#include "tosk_protocol/error.h"

namespace tosk_daemon::state {

// Messages remembered, and the most pairs one message notes.
inline constexpr std::size_t sealed_message_window = 16384;
inline constexpr std::size_t pairs_per_message = 3;

class ReplayGuard {
 public:
  explicit ReplayGuard(std::size_t messages = sealed_message_window) : seen_(messages * pairs_per_message) {}

  // Loads the pairs kept at `path` and keeps every new pair there from now
  // on; `env` names the home folder the writer creates. Entries have a fixed
  // size, so whatever is whole reads back: a torn last entry (a crash
  // mid-append) is cut, and a file whose first 8 bytes are not the guard's
  // (a flipped bit, a stray write) keeps its entries, is copied aside as
  // "sealed-nonces.dat.bad" (WARN) and written anew. A file that cannot be
  // read at all (not permitted, not a regular file, past its size limit) is
  // an error and left as it is: the guard then runs in memory only, and the
  // caller reports it. A failed write is logged; the guard then goes on in
  // memory.
  tosk_protocol::Status persist_to(std::filesystem::path path, tosk_config::Env env);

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
  // Under `file_mu_`. Copies `read`, what the damaged file held, aside;
  // false (logged) when no copy could be made.
  bool keep_damaged_locked(tosk_protocol::ByteView read, std::size_t entries);
  void rewrite_locked();
  void append_locked(const Pair& p);

  BoundedSet<Pair, PairHash> seen_;
  std::mutex file_mu_;                // serialises writes of the file
  std::optional<FileTarget> file_;     // guarded by file_mu_
  std::size_t file_entries_ = 0;      // guarded by file_mu_
};

}  // namespace tosk_daemon::state
