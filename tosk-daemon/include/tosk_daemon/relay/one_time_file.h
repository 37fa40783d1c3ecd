// The bytes of "one-time-prekeys.dat", the one-time prekeys kept across
// restarts so that mail the relay holds still opens.
//
// Layout "toskotk3": the 8-byte magic and the keys per block (u64), then
// blocks of `pool_block_len` bytes, one per published bundle. A block is a
// header record and `one_time_per_bundle` key records, each
// `pool_record_len` bytes, all integers u64 little-endian:
//   header: seq, published (Unix seconds), replaced (Unix seconds; 0 when
//           the relay gave the bundle up at the next block's publication),
//           32 zero bytes, check;
//   key:    public key (32), secret (32), flags (bit 0: it opens every
//           message sealed to it, not just one), check.
// A record counts only when its check holds; a key's check covers its
// block's seq too, so a key record left over from a slot's earlier bundle
// never counts under a new header. Every change is a whole record or a whole
// block written in place: a used or dropped key becomes zeros, and a write
// torn by a crash spoils at most the record or block it was writing (the
// check then fails, which reads as "gone").
//
// Plain functions over bytes; no state, thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::prekeys {

using tosk_protocol::PeerKey;
using tosk_protocol::crypto::Secret;

inline constexpr std::size_t one_time_per_bundle = 100;
inline constexpr std::string_view one_time_file_name = "one-time-prekeys.dat";
inline constexpr std::string_view one_time_magic = "toskotk3";
inline constexpr std::size_t pool_header_len = 16;  // magic, keys per block
inline constexpr std::size_t pool_record_len = 80;
inline constexpr std::size_t pool_block_len = (1 + one_time_per_bundle) * pool_record_len;
inline constexpr std::uint64_t key_flag_reusable = 1;
static_assert(pool_block_len == 8080);
// What a pool file may be: far above the blocks the cap keeps (and above
// the earlier layouts at twice the cap), far below memory.
inline constexpr std::uint64_t pool_file_limit = 16u << 20;

// Where a block and one of its key records (`index` from 0) start.
constexpr std::uint64_t block_offset(std::uint32_t slot) { return pool_header_len + std::uint64_t{slot} * pool_block_len; }
constexpr std::uint64_t key_offset(std::uint32_t slot, std::uint32_t index) {
  return block_offset(slot) + (1 + std::uint64_t{index}) * pool_record_len;
}

// A u64 little-endian at `p`, as every number of the pool's files is kept.
std::uint64_t read_u64_le(const std::uint8_t* p);
void write_u64_le(std::uint8_t* p, std::uint64_t v);

// The file's first bytes.
tosk_protocol::Bytes pool_file_header();

// Fill `at` (`pool_record_len` bytes) with a block header or a key record.
void put_block_header(std::uint8_t* at, std::uint64_t seq, std::uint64_t published, std::uint64_t replaced);
void put_key_record(std::uint8_t* at, std::uint64_t seq, const PeerKey& public_key, const Secret<32>& secret,
                    bool reusable);

// One key a block holds.
struct StoredKey {
  std::uint32_t index = 0;  // its record within the block
  PeerKey public_key;
  Secret<32> secret;
  bool reusable = false;
};

// One bundle's block.
struct StoredBlock {
  std::uint32_t slot = 0;
  std::uint64_t seq = 0;
  std::uint64_t published = 0;
  std::uint64_t replaced = 0;   // 0: when the next block was published
  std::vector<StoredKey> keys;  // the live ones
};

// What a pool file holds.
struct PoolImage {
  std::vector<StoredBlock> blocks;  // by seq
  std::uint32_t slots = 0;          // whole blocks in the file, live or not
  // Records that hold bytes without counting (used, dropped or torn; those
  // of blocks whose header does not count too): they are zeroed at load.
  std::vector<std::uint64_t> stale;
  bool torn_tail = false;  // part of a block follows the last whole one
  bool older_layout = false;  // read from an earlier layout, to be written anew

  std::size_t key_count() const;
  const StoredKey* find(const PeerKey& public_key) const;
};

// The image of a "toskotk3" file, or none when the bytes are not one.
std::optional<PoolImage> read_pool_image(tosk_protocol::ByteView bytes);

// The pool the files in `dir` hold, in any layout (an older one read as it
// will be migrated), or an empty image when there is none. Error "corrupt"
// when the pool file is not a pool; others when it cannot be read.
tosk_protocol::Result<PoolImage> read_one_time_pool(const std::filesystem::path& dir);

}  // namespace tosk_daemon::prekeys
