/*
 * Reads and writes the one-time key pool file: a header holding the magic and the per-bundle key
 * count, then fixed-size blocks, each a header record followed by one record per key, every record
 * ending in a 64-bit check. put_block_header and put_key_record fill records in a buffer.
 * read_pool_image checks a whole file image; it keeps the sound blocks and lists the offsets of
 * records that should be zeroed as stale. read_one_time_pool loads the file, sends older layouts
 * through the legacy reader, and wipes the raw bytes once parsed.
 */
#include "tosk_daemon/relay/one_time_file.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tosk_config/files.h"
#include "tosk_daemon/relay/one_time_legacy.h"
#include "tosk_protocol/crypto/random.h"

namespace tosk_daemon::prekeys {

namespace crypto = tosk_protocol::crypto;
namespace storage = tosk_config::storage;
using tosk_protocol::ByteView;

namespace {

// The check fills the last 8 bytes of each record; the hash covers every byte before it.
constexpr std::size_t check_at = pool_record_len - 8;
// Distinct seeds: a header can never read as a key record or the reverse.
constexpr std::uint64_t header_seed = 0x746f736b6f746b68;  // "toskotkh"
constexpr std::uint64_t key_seed = 0x746f736b6f746b6b;     // "toskotkk"

// Spreads every input bit over the whole 64-bit result, so a single changed byte alters the check
// completely.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53;
  h ^= h >> 33;
  return h;
}

// Tells a whole record from a torn or zeroed one; not a defence against
// someone who can write the file, who could as well write keys.
std::uint64_t check_of(const std::uint8_t* record, std::uint64_t seed) {
  std::uint64_t h = mix(seed);
  // Each 8-byte word is mixed in and its offset added, so two swapped words give a different
  // check.
  for (std::size_t at = 0; at < check_at; at += 8) h = mix(h ^ read_u64_le(record + at)) + at;
  // Zero is what a zeroed record holds: never a valid check.
  return h == 0 ? 1 : h;
}

// record must point at a full pool_record_len bytes.
bool check_holds(const std::uint8_t* record, std::uint64_t seed) {
  return read_u64_le(record + check_at) == check_of(record, seed);
}

}  // namespace

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Byte p[0] ends lowest: bytes 01 02 followed by six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void write_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

tosk_protocol::Bytes pool_file_header() {
  tosk_protocol::Bytes out(pool_header_len, 0);
  std::copy(one_time_magic.begin(), one_time_magic.end(), out.begin());
  write_u64_le(out.data() + one_time_magic.size(), one_time_per_bundle);
  return out;
}

void put_block_header(std::uint8_t* at, std::uint64_t seq, std::uint64_t published, std::uint64_t replaced) {
  // Zeroing first leaves the unused bytes before the check at zero, so the same fields always give
  // the same check.
  std::memset(at, 0, pool_record_len);
  write_u64_le(at, seq);
  write_u64_le(at + 8, published);
  write_u64_le(at + 16, replaced);
  write_u64_le(at + check_at, check_of(at, header_seed));
}

void put_key_record(std::uint8_t* at, std::uint64_t seq, const PeerKey& public_key, const Secret<32>& secret,
                    bool reusable) {
  std::memcpy(at, public_key.bytes.data(), 32);
  std::memcpy(at + 32, secret.data(), 32);
  write_u64_le(at + 64, reusable ? key_flag_reusable : 0);
  // Seeding with key_seed ^ seq binds a key to its block's seq: a record left from an earlier
  // bundle in a reused slot fails under the new header.
  write_u64_le(at + check_at, check_of(at, key_seed ^ seq));
}

std::size_t PoolImage::key_count() const {
  std::size_t n = 0;
  for (const auto& b : blocks) n += b.keys.size();
  return n;
}

const StoredKey* PoolImage::find(const PeerKey& public_key) const {
  for (const auto& b : blocks) {
    for (const auto& k : b.keys) {
      if (k.public_key == public_key) return &k;
    }
  }
  return nullptr;
}

std::optional<PoolImage> read_pool_image(ByteView bytes) {
  // A short file, wrong magic or a different bundle size is not this layout.
  if (bytes.size() < pool_header_len || !std::equal(one_time_magic.begin(), one_time_magic.end(), bytes.begin()) ||
      read_u64_le(bytes.data() + one_time_magic.size()) != one_time_per_bundle) {
    return std::nullopt;
  }
  PoolImage image;
  const std::size_t body = bytes.size() - pool_header_len;
  // A partial trailing block is not scanned; with a body of 2.5 blocks, slots is 2 and torn_tail
  // is set.
  image.slots = static_cast<std::uint32_t>(body / pool_block_len);
  image.torn_tail = body % pool_block_len != 0;
  // Records already all zero are not listed, so load does not rewrite them.
  const auto stale_if_set = [&](std::uint64_t offset) {
    if (!crypto::is_zero(bytes.subspan(offset, pool_record_len))) image.stale.push_back(offset);
  };
  for (std::uint32_t slot = 0; slot < image.slots; ++slot) {
    const std::uint8_t* head = bytes.data() + block_offset(slot);
    if (!check_holds(head, header_seed)) {
      // No bundle here (a slot let go of, or a block torn before it was
      // published): whatever it holds goes.
      stale_if_set(block_offset(slot));
      for (std::uint32_t i = 0; i < one_time_per_bundle; ++i) stale_if_set(key_offset(slot, i));
      continue;
    }
    StoredBlock block;
    block.slot = slot;
    block.seq = read_u64_le(head);
    block.published = read_u64_le(head + 8);
    block.replaced = read_u64_le(head + 16);
    for (std::uint32_t i = 0; i < one_time_per_bundle; ++i) {
      const std::uint8_t* rec = bytes.data() + key_offset(slot, i);
      if (!check_holds(rec, key_seed ^ block.seq)) {
        stale_if_set(key_offset(slot, i));
        continue;
      }
      StoredKey key;
      key.index = i;
      std::memcpy(key.public_key.bytes.data(), rec, 32);
      key.secret = Secret<32>(std::span<const std::uint8_t, 32>(rec + 32, 32));
      key.reusable = (read_u64_le(rec + 64) & key_flag_reusable) != 0;
      block.keys.push_back(std::move(key));
    }
    image.blocks.push_back(std::move(block));
  }
  // Sorting by (seq, slot) puts blocks of one seq side by side, the lowest slot first, and that
  // block is the one kept.
  std::sort(image.blocks.begin(), image.blocks.end(),
            [](const StoredBlock& a, const StoredBlock& b) { return std::pair(a.seq, a.slot) < std::pair(b.seq, b.slot); });
  // Never written so (each bundle takes a new seq): a second block of one
  // seq is not trusted.
  for (std::size_t i = 1; i < image.blocks.size();) {
    if (image.blocks[i].seq != image.blocks[i - 1].seq) {
      ++i;
      continue;
    }
    const std::uint32_t slot = image.blocks[i].slot;
    image.stale.push_back(block_offset(slot));
    // Only keys that passed their check are listed here; failed ones were listed as they were
    // read.
    for (const auto& k : image.blocks[i].keys) image.stale.push_back(key_offset(slot, k.index));
    // i stays put, so the next block is compared with the same kept one; three blocks of one seq
    // leave only the first.
    image.blocks.erase(image.blocks.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return image;
}

tosk_protocol::Result<PoolImage> read_one_time_pool(const std::filesystem::path& dir) {
  auto read = storage::read_file_checked(dir / one_time_file_name, pool_file_limit);
  if (!read) return std::unexpected(std::move(read.error()));
  // A missing file is an empty pool, not an error.
  if (!*read) return PoolImage{};
  auto& bytes = **read;
  std::optional<PoolImage> image;
  if (is_legacy_pool(bytes)) {
    if (auto keys = read_legacy_pool(bytes, dir)) {
      image.emplace();
      image->older_layout = true;
      image->blocks = migrate_legacy(std::move(*keys));
      // migrate_legacy numbers slots from 0 upward, so the slot count equals the block count.
      image->slots = static_cast<std::uint32_t>(image->blocks.size());
    }
  } else {
    image = read_pool_image(bytes);
  }
  // The raw bytes hold secrets, so they are wiped whether or not parsing succeeded; only their
  // size is used afterwards.
  crypto::secret_detail::wipe(bytes.data(), bytes.size());
  if (!image) {
    return std::unexpected(tosk_protocol::Error("corrupt", fmt::format("{} bytes that are not a pool", bytes.size())));
  }
  return std::move(*image);
}

}  // namespace tosk_daemon::prekeys
