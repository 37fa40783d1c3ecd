#include "tosk_daemon/relay/one_time_legacy.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "tosk_config/files.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::prekeys {

namespace crypto = tosk_protocol::crypto;
namespace log = tosk_protocol::log;
namespace storage = tosk_config::storage;
using tosk_protocol::ByteView;

namespace {

constexpr std::uint64_t flag_offered_again = 1;
constexpr std::uint64_t flag_current = 4;

bool starts_with(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::optional<std::vector<LegacyKey>> read_v1(ByteView bytes) {
  const std::size_t head = one_time_magic_v1.size();
  if ((bytes.size() - head) % legacy_entry_len_v1 != 0) return std::nullopt;
  std::vector<LegacyKey> keys;
  std::uint64_t next_id = 0;
  for (std::size_t at = head; at < bytes.size(); at += legacy_entry_len_v1) {
    LegacyKey k;
    k.id = read_u64_le(bytes.data() + at);
    k.minted = k.published = read_u64_le(bytes.data() + at + 8);
    k.secret = Secret<32>(std::span<const std::uint8_t, 32>(bytes.data() + at + 16, 32));
    k.public_key = crypto::X25519Secret::from_bytes(k.secret.clone()).public_key();
    next_id = std::max(next_id, k.id + 1);
    keys.push_back(std::move(k));
  }
  // That layout minted a whole bundle at each sign-in: the highest ids are
  // the bundle the relay holds.
  for (auto& k : keys) k.current = k.id + one_time_per_bundle >= next_id;
  return keys;
}

std::optional<std::vector<LegacyKey>> read_v2(ByteView bytes) {
  if (bytes.size() < legacy_header_len_v2 || (bytes.size() - legacy_header_len_v2) % legacy_entry_len_v2 != 0) {
    return std::nullopt;
  }
  std::vector<LegacyKey> keys;
  keys.reserve((bytes.size() - legacy_header_len_v2) / legacy_entry_len_v2);
  for (std::size_t at = legacy_header_len_v2; at < bytes.size(); at += legacy_entry_len_v2) {
    const std::uint8_t* p = bytes.data() + at;
    LegacyKey k;
    k.id = read_u64_le(p);
    k.minted = read_u64_le(p + 8);
    k.published = read_u64_le(p + 16);
    const std::uint64_t flags = read_u64_le(p + 24);
    // A key used after it was offered again (flag 2) stays as it was:
    // another sender may hold it still.
    k.offered_again = (flags & flag_offered_again) != 0;
    k.current = (flags & flag_current) != 0;
    std::memcpy(k.public_key.bytes.data(), p + 32, 32);
    k.secret = Secret<32>(std::span<const std::uint8_t, 32>(p + 64, 32));
    keys.push_back(std::move(k));
  }
  return keys;
}

// Drops the keys the used file names as gone.
void apply_used_file(std::vector<LegacyKey>& keys, const std::filesystem::path& dir) {
  // Folded into the pool file well before it grew past this.
  constexpr std::uint64_t used_file_limit = 1u << 20;
  auto used = storage::read_file_checked(dir / used_file_name, used_file_limit);
  if (!used) {
    log::warn("one-time-prekeys-used.dat is unreadable; keys it names as used stay",
              {{"error", used.error().message()}});
    return;
  }
  if (!*used) return;
  const auto& u = **used;
  if (!starts_with(u, used_magic)) {
    log::warn("one-time-prekeys-used.dat is corrupt; keys it names as used stay", {{"len", u.size()}});
    return;
  }
  std::unordered_map<std::uint64_t, bool> stays;  // id -> the key stays
  // A torn last entry (a crash mid-append) is passed over.
  for (std::size_t at = used_magic.size(); at + 8 <= u.size(); at += 8) {
    const std::uint64_t entry = read_u64_le(u.data() + at);
    stays[entry & ~used_stays_bit] = (entry & used_stays_bit) != 0;
  }
  std::erase_if(keys, [&](const LegacyKey& k) {
    const auto it = stays.find(k.id);
    return it != stays.end() && !it->second;
  });
}

}  // namespace

bool is_legacy_pool(ByteView bytes) {
  return starts_with(bytes, one_time_magic_v1) || starts_with(bytes, one_time_magic_v2);
}

std::optional<std::vector<LegacyKey>> read_legacy_pool(ByteView bytes, const std::filesystem::path& dir) {
  if (starts_with(bytes, one_time_magic_v1)) return read_v1(bytes);
  if (!starts_with(bytes, one_time_magic_v2)) return std::nullopt;
  auto keys = read_v2(bytes);
  if (keys) apply_used_file(*keys, dir);
  return keys;
}

std::vector<StoredBlock> migrate_legacy(std::vector<LegacyKey> keys) {
  // Given up longest ago first, the latest bundle last; a block never mixes
  // the latest bundle with earlier ones, which would then be kept only as
  // long as the latest.
  std::sort(keys.begin(), keys.end(), [](const LegacyKey& a, const LegacyKey& b) {
    return std::tuple(a.current, a.current ? 0 : a.published, a.id) <
           std::tuple(b.current, b.current ? 0 : b.published, b.id);
  });
  std::vector<StoredBlock> blocks;
  for (std::size_t at = 0; at < keys.size();) {
    const bool current = keys[at].current;
    StoredBlock b;
    b.slot = static_cast<std::uint32_t>(blocks.size());
    b.seq = blocks.size();
    for (; at < keys.size() && keys[at].current == current && b.keys.size() < one_time_per_bundle; ++at) {
      auto& k = keys[at];
      b.published = std::max(b.published, k.published);
      const auto index = static_cast<std::uint32_t>(b.keys.size());
      b.keys.push_back(StoredKey{index, k.public_key, std::move(k.secret), k.offered_again});
    }
    // An earlier bundle's keys carry when the relay gave them up.
    if (!current) b.replaced = b.published;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

}  // namespace tosk_daemon::prekeys
