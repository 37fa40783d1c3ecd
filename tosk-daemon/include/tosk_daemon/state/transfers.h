// File transfers as the daemon tracks them, the records that let an
// unfinished incoming transfer survive a restart, and the files sent that
// failed.
//
// An incoming file grows in "<cache>/transfers/<id>.part"; next to it
// "<id>.meta" holds one `TransferMeta` in the compact binary encoding (no
// magic, no length; bytes after the record are ignored). At start-up
// `reload_transfers` registers every pair that can still be finished again.
//
// Plain values; the map is a sharded concurrent map shared by the file
// commands and the tunnels.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tosk_daemon/rt/oneshot.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state::transfers {

namespace fs = std::filesystem;
using tosk_protocol::PeerKey;
// The offered BLAKE3 digest of the whole file.
using FileHash = tosk_protocol::ByteArray<32>;

// 16 random bytes; 32 hex digits in file names and lists.
using TransferId = tosk_protocol::ByteArray<16>;
struct TransferIdHash {
  std::size_t operator()(const TransferId& id) const noexcept;
};

// The largest "<id>.meta" the reload reads. A record is a few hundred bytes:
// the name is cut to a file name's length and the folder is one the kernel
// made; a record over this (a sender's nick an older daemon let grow) is
// never written.
inline constexpr std::uint64_t transfer_meta_limit = 64u << 10;

// The kept record of an incoming transfer.
struct TransferMeta {
  std::string peer;               // the sender's nick
  std::string name;               // the file name as offered
  std::uint64_t size_bytes = 0;   // the size the sender declared
  std::string peer_key_hex;       // 64 lower-case hex digits
  std::uint64_t done_bytes = 0;   // informational; the reload counts the .part
  std::string dest_dir;           // where the finished file goes; may be empty
  std::string hash_hex;           // the offered BLAKE3 digest, 64 lower-case hex

  static constexpr auto fields() {
    using tosk_protocol::Field;
    return std::tuple{Field{"peer", &TransferMeta::peer},
                      Field{"name", &TransferMeta::name},
                      Field{"size_bytes", &TransferMeta::size_bytes},
                      Field{"peer_key_hex", &TransferMeta::peer_key_hex},
                      Field{"done_bytes", &TransferMeta::done_bytes},
                      Field{"dest_dir", &TransferMeta::dest_dir},
                      Field{"hash_hex", &TransferMeta::hash_hex}};
  }
  friend bool operator==(const TransferMeta&, const TransferMeta&) = default;
};

// The empty value a sending transfer's cancel signal carries.
struct Cancel {};
using CancelTx = std::shared_ptr<rt::Oneshot<Cancel>::Sender>;
// Acknowledged byte counts fed to a sender task; many producers.
using AckChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;

struct TransferEntry {
  // Offered by a peer, not yet accepted.
  struct Pending {
    std::string from;
    std::string name;
    std::uint64_t size_bytes = 0;
    PeerKey peer_key;
    FileHash hash{};
  };
  // Accepted (or reloaded) and arriving into `part_path`.
  struct Receiving {
    std::string peer;
    std::string name;  // already reduced to a safe file name
    fs::path part_path;
    fs::path meta_path;
    fs::path dest;
    std::uint64_t size_bytes = 0;
    PeerKey peer_key;
    std::uint64_t done_bytes = 0;
    FileHash hash{};
  };
  // A file this device sends.
  struct Sending {
    CancelTx cancel;  // may be empty; dropping it unsent also stops the sender
    std::string peer;
    fs::path path;
    std::shared_ptr<AckChannel> acks;
    std::uint64_t size_bytes = 0;
    std::uint64_t done_bytes = 0;
    // The key whose accept started the stream; only it may steer it.
    std::optional<PeerKey> accepted_by;
  };

  std::variant<Pending, Receiving, Sending> value;

  // "pending", "receiving" or "sending".
  std::string_view state_text() const;
};

using TransferMap = rt::ShardedMap<TransferId, TransferEntry, TransferIdHash>;

// Files this device offered that ended without reaching the peer, kept so
// that `file_list` still shows them (why is in the peer's conversation)
// until `file_cancel` clears one or the daemon stops: the newest
// `failed_sends_kept`. Thread-safe: a mutex over a short list.
inline constexpr std::size_t failed_sends_kept = 32;
class FailedSends {
 public:
  struct Entry {
    TransferId id{};
    std::string peer;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::uint64_t done_bytes = 0;
  };
  // Adds `e` (replacing an entry of the same id), dropping the oldest past
  // the bound.
  void add(Entry e);
  // True when there was one.
  bool remove(const TransferId& id);
  // Oldest first.
  std::vector<Entry> list() const;

 private:
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_
};

// "<transfers_dir>/<32 hex>.part" and ".meta".
fs::path transfers_dir(const fs::path& cache_dir);
fs::path part_path(const fs::path& cache_dir, const TransferId& id);
fs::path meta_path(const fs::path& cache_dir, const TransferId& id);

// Registers every unfinished incoming transfer found in `cache_dir` in
// `map` as `Receiving`, with the bytes of its .part counted as done. A record
// that cannot be read, decoded or checked is skipped and its files left; one
// whose destination folder is gone (or empty) is deleted with its partial
// file. A fully received .part is never deleted: nothing checked its
// content, so it stays in the cache folder, its record is removed and the
// path is logged. No cache folder, or no transfers folder: nothing. Never
// fails.
void reload_transfers(const std::optional<fs::path>& cache_dir, TransferMap& map);

}  // namespace tosk_daemon::state::transfers
