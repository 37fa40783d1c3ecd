// The replay guard of sealed messages: the (sender key, id) pairs already
// opened, so the same sealed message is never opened twice. A message notes
// one pair (its nonce), or up to three: its opener may keep a second one
// for it, and a direct message once acknowledged notes an id derived from
// its nonce, so the same envelope sent again is acknowledged again
// unopened. Callers note a message only once it is kept: what cannot speak
// for its nick, or does not read as a message, takes no room here.
//
// Anyone can seal to a device, under any nick the relay names, so strangers'
// messages can come by the ten thousand. The pairs of verified contacts'
// keys are therefore kept apart from everyone else's, each share holding the
// newest 16384 messages (three times as many pairs) and forgetting its
// oldest first: a flood of others pushes out others' pairs only, never a
// verified contact's, and a message is forgotten only once at least 16384
// newer ones of its share came. Neither share ever empties itself.
//
// Given a file, it survives a restart: "sealed-nonces.dat" holds the 8 bytes
// "toskrpg1", then per pair the 32-byte sender key and the 24-byte id, oldest
// first within each share; a load sorts the pairs into their shares by
// their sender as it stands then. New pairs are appended, and the file is
// rewritten from the shares once it holds twice the pairs they hold, but
// not before it holds twice what one share keeps. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Messages remembered per share, and the most pairs one message notes.
inline constexpr std::size_t sealed_message_window = 16384;
inline constexpr std::size_t pairs_per_message = 3;

// Whose key sealed a message: a verified contact's own, or anyone else's.
enum class Sealer : std::uint8_t { other, verified_contact };

class ReplayGuard {
 public:
  using SealerOf = std::function<Sealer(const tosk_protocol::ByteArray<32>&)>;

  explicit ReplayGuard(std::size_t messages = sealed_message_window)
      : contacts_(messages * pairs_per_message), others_(messages * pairs_per_message) {}

  // Loads the pairs kept at `path` and keeps every new pair there from now
  // on; `env` names the home folder the writer creates. Entries have a fixed
  // size, so whatever is whole reads back: a torn last entry (a crash
  // mid-append) is cut, and a file whose first 8 bytes are not the guard's
  // (a flipped bit, a stray write) keeps its entries, is copied aside as
  // "sealed-nonces.dat.bad" (WARN) and written anew. A file that cannot be
  // read at all (not permitted, not a regular file, past its size limit) is
  // an error and left as it is: the guard then runs in memory only, and the
  // caller reports it. A failed write is logged; the guard then goes on in
  // memory. `sealer_of` sorts the pairs read back into their shares (all
  // are others' without it).
  tosk_protocol::Status persist_to(std::filesystem::path path, tosk_config::Env env, SealerOf sealer_of = {});

  // True when the pair is new (and now remembered in `by`'s share); false
  // for a replay.
  bool note(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce,
            Sealer by = Sealer::other);
  // Whether the pair was seen, without remembering it.
  bool seen(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce) const {
    const Pair p{sender, nonce};
    return contacts_.contains(p) || others_.contains(p);
  }
  std::size_t size() const { return contacts_.size() + others_.size(); }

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
  using Share = BoundedSet<Pair, PairHash>;
  Share& share(Sealer by) { return by == Sealer::verified_contact ? contacts_ : others_; }
  // Pairs both shares keep at most.
  std::size_t capacity() const { return contacts_.capacity() + others_.capacity(); }
  // Under `file_mu_`. Copies `read`, what the damaged file held, aside;
  // false (logged) when no copy could be made.
  bool keep_damaged_locked(tosk_protocol::ByteView read, std::size_t entries);
  void rewrite_locked();
  void append_locked(const Pair& p);

  Share contacts_;  // pairs of verified contacts' keys
  Share others_;    // everyone else's
  std::mutex file_mu_;                // serialises writes of the file
  std::optional<FileTarget> file_;     // guarded by file_mu_
  std::size_t file_entries_ = 0;      // guarded by file_mu_
};

}  // namespace tosk_daemon::state
