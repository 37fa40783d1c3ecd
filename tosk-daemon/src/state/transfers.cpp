/*
 * Supports file transfers: it hashes 16-byte transfer ids, names transfer states, keeps a bounded
 * list of failed sends, builds the cache paths of a transfer's .part and .meta files, and reloads
 * unfinished receives at start. reload_transfers walks the transfers folder and reads each .meta
 * record through read_entry. It then sorts each record into one of three cases. Fully received
 * ones lose their record, those whose destination folder is gone lose both files, and the rest go
 * back into the map as receiving entries whose progress is the part file's size.
 */
#include "tosk_daemon/state/transfers.h"

#include <cstring>
#include <system_error>

#include "tosk_config/files.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/peer/safe_file_name.h"

namespace tosk_daemon::state::transfers {

namespace log = tosk_protocol::log;

// memcpy copies the first sizeof(size_t) bytes without an unaligned read. The value depends on the
// machine's byte order.
std::size_t TransferIdHash::operator()(const TransferId& id) const noexcept {
  // Ids are 16 random bytes: the first eight hash well enough.
  std::size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

// The variant's alternatives are named by index: 0 is pending, 1 is receiving, and any other reads
// as sending.
std::string_view TransferEntry::state_text() const {
  switch (value.index()) {
    case 0: return "pending";
    case 1: return "receiving";
    default: return "sending";
  }
}

// An entry with the same id is removed first, so adding it again moves it to the back. The oldest
// entries are then dropped from the front until at most failed_sends_kept remain.
void FailedSends::add(Entry e) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& x) { return x.id == e.id; });
  entries_.push_back(std::move(e));
  while (entries_.size() > failed_sends_kept) entries_.pop_front();
}

// True when at least one entry had the id.
bool FailedSends::remove(const TransferId& id) {
  std::lock_guard lock(mu_);
  return std::erase_if(entries_, [&](const Entry& x) { return x.id == id; }) > 0;
}

std::vector<FailedSends::Entry> FailedSends::list() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

fs::path transfers_dir(const fs::path& cache_dir) { return cache_dir / "transfers"; }

// The part and meta files share the id's hex as their stem, which read_entry relies on to find the
// part file from the record's name.
fs::path part_path(const fs::path& cache_dir, const TransferId& id) {
  return transfers_dir(cache_dir) / (tosk_protocol::hex::encode(id) + ".part");
}

fs::path meta_path(const fs::path& cache_dir, const TransferId& id) {
  return transfers_dir(cache_dir) / (tosk_protocol::hex::encode(id) + ".meta");
}

namespace {

// One record file; nothing when it must be skipped (its files stay).
std::optional<std::pair<TransferId, TransferEntry::Receiving>> read_entry(const fs::path& dir,
                                                                          const fs::path& meta) {
  // Files other than .meta, and stems that do not decode as 16 hex bytes, are passed over
  // silently.
  if (meta.extension().string() != ".meta") return std::nullopt;
  const std::string stem = meta.stem().string();
  auto id = tosk_protocol::hex::decode<16>(stem);
  if (!id) return std::nullopt;

  // A huge file is refused, not read.
  auto read = tosk_config::storage::read_file_checked(meta, transfer_meta_limit);
  if (!read) {
    tosk_protocol::log::warn("skipping an unreadable transfer record", {{"error", read.error().message()}});
    return std::nullopt;
  }
  // A read error is logged before skipping, but a read that yields no content is skipped without a
  // word.
  if (!*read) return std::nullopt;
  auto rec = tosk_protocol::decode<TransferMeta>(**read);
  if (!rec) return std::nullopt;
  auto key = tosk_protocol::PeerKey::from_hex(rec->peer_key_hex);
  if (!key) return std::nullopt;
  // The stored name goes through safe_file_name again; a record whose name it refuses is skipped.
  auto name = tosk_protocol::peer::safe_file_name(rec->name);
  if (!name) return std::nullopt;
  // Without the offered digest the finished file could never be checked.
  auto hash = tosk_protocol::hex::decode<32>(rec->hash_hex);
  // Encoding the decoded digest must give back the stored text exactly, so any spelling that
  // encode would not produce is refused.
  if (!hash || rec->hash_hex != tosk_protocol::hex::encode(*hash)) return std::nullopt;

  TransferEntry::Receiving entry;
  entry.part_path = dir / (stem + ".part");
  std::error_code ec;
  // A missing or unreadable part file sets ec, and done_bytes then starts from 0.
  const auto part_size = fs::file_size(entry.part_path, ec);
  entry.peer = std::move(rec->peer);
  entry.name = *name;
  entry.meta_path = meta;
  entry.dest = fs::path(rec->dest_dir) / *name;
  entry.size_bytes = rec->size_bytes;
  entry.peer_key = *key;
  entry.done_bytes = ec ? 0 : part_size;
  entry.hash = *hash;
  return std::pair{*id, std::move(entry)};
}

// False for a bare name with no parent folder, and false when the parent's status cannot be read.
bool dest_folder_exists(const fs::path& dest) {
  if (!dest.has_parent_path()) return false;
  std::error_code ec;
  const auto st = fs::status(dest.parent_path(), ec);
  return !ec && fs::exists(st);
}

}  // namespace

// With no cache folder, or a folder that cannot be opened, nothing is loaded and no error is
// raised. A failing increment ends the walk, and entries inserted so far stay in the map.
void reload_transfers(const std::optional<fs::path>& cache_dir, TransferMap& map) {
  if (!cache_dir) return;
  const fs::path dir = transfers_dir(*cache_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto found = read_entry(dir, it->path());
    if (!found) continue;
    auto& [id, entry] = *found;

    // The >= comparison also catches a zero-byte transfer, even when it has no part file at all.
    if (entry.done_bytes >= entry.size_bytes) {
      // Everything arrived but nothing checked it, so it is neither moved
      // into place nor thrown away: the user decides.
      std::error_code rm;
      fs::remove(entry.meta_path, rm);
      if (fs::exists(entry.part_path, rm)) {
        log::warn("a fully received file was left in the cache folder",
                  {{"path", entry.part_path.string()}, {"name", entry.name}, {"peer", entry.peer}});
      }
      continue;
    }
    // With the destination folder gone, the file could never be placed, so both the part and the
    // record are removed.
    if (!dest_folder_exists(entry.dest)) {
      std::error_code rm;
      fs::remove(entry.part_path, rm);
      fs::remove(entry.meta_path, rm);
      continue;
    }
    map.insert(id, TransferEntry{std::move(entry)});
  }
}

}  // namespace tosk_daemon::state::transfers
