// The two earlier layouts of "one-time-prekeys.dat", read once so a pool
// they hold is migrated to the block layout:
//   "toskotk1": the magic, then per key its id, minting time (u64 each) and
//               secret (32);
//   "toskotk2": the magic, the next id, then per key its id, minting time,
//               last publication, flags (1 offered in more than one bundle,
//               2 used, 4 in the latest bundle; u64 each), public key and
//               secret, with "one-time-prekeys-used.dat" beside it
//               ("toskotu1", then per used key its id, the top bit set when
//               the key stays).
// Plain functions; no state, thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tosk_daemon/relay/one_time_file.h"

namespace tosk_daemon::prekeys {

inline constexpr std::string_view one_time_magic_v2 = "toskotk2";
inline constexpr std::string_view one_time_magic_v1 = "toskotk1";
inline constexpr std::string_view used_file_name = "one-time-prekeys-used.dat";
inline constexpr std::string_view used_magic = "toskotu1";
inline constexpr std::size_t legacy_header_len_v2 = 16;  // magic, next id
inline constexpr std::size_t legacy_entry_len_v2 = 96;
inline constexpr std::size_t legacy_entry_len_v1 = 48;
// A used key whose id carries this bit stays (it was offered again).
inline constexpr std::uint64_t used_stays_bit = std::uint64_t{1} << 63;

// One key of an earlier layout.
struct LegacyKey {
  std::uint64_t id = 0;
  std::uint64_t minted = 0;     // Unix seconds
  std::uint64_t published = 0;  // the latest bundle's publication, or when the relay gave it up
  bool offered_again = false;   // in more than one bundle
  bool current = false;         // in the latest bundle
  PeerKey public_key;
  Secret<32> secret;
};

// Whether `bytes` start like an earlier layout.
bool is_legacy_pool(tosk_protocol::ByteView bytes);

// The keys an earlier layout holds, with the uses "one-time-prekeys-used.dat"
// in `dir` notes applied (a used file that cannot be read is passed over,
// logged, as is its torn last entry), or none when `bytes` are not such a
// pool. "toskotk1" holds no public keys; they are derived.
std::optional<std::vector<LegacyKey>> read_legacy_pool(tosk_protocol::ByteView bytes, const std::filesystem::path& dir);

// The blocks that keep `keys` as they were kept: the latest bundle's keys
// in the newest block, the others grouped by when the relay gave them up,
// that time written as their block's replacement; a key offered in more
// than one bundle keeps opening every message sealed to it. Slots and seqs
// count from 0 in order.
std::vector<StoredBlock> migrate_legacy(std::vector<LegacyKey> keys);

}  // namespace tosk_daemon::prekeys
