/*
 * Keeps each room in its own folder, named by the room hash's hex, holding a meta file and an
 * append-only event log. It mirrors accepted events between that log and an in-memory RoomDag.
 * create refuses a folder whose log already has records. load replays the log into a fresh graph
 * and counts what did not make it back. scan lists the rooms that are not archived, and archive
 * marks the meta, closes the store and moves the folder under the archive folder with a seconds
 * suffix. load_archived picks the archive with the largest suffix.
 */
#include "tosk_mesh/room/room_store.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <variant>

#include "room/io_error.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_mesh::log {
namespace {

namespace fs = std::filesystem;
using tosk_protocol::Error;
using tosk_protocol::Result;

// mkdir -p with 0700 for every folder it makes; existing ones keep their mode.
tosk_protocol::Status make_dirs(const fs::path& dir) {
  // Builds the path one component at a time, skipping the root and empty parts; EEXIST counts as
  // success without checking that the entry is a folder.
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(io_error("create folder", prefix, errno));
  }
  return {};
}

// Moves a folder without ever replacing what is at `to`.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL or ENOSYS, an unsupported flag or call, fall back; any other error, EEXIST
  // included, is returned as is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse replacement itself; a non-empty target
  // still makes rename fail.
  if (::access(to.c_str(), F_OK) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The number after "<hex>-": an optional "+", then decimal digits that fit in
// 64 bits; anything else is not an archive folder of the room.
std::optional<std::uint64_t> parse_archive_secs(std::string_view rest) {
  // Examples: "17" and "+17" give 17; "", "+", "-17" and "1a" give nothing, and digits beyond the
  // 64-bit range fail in from_chars.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return v;
}

// True for a real folder; a symbolic link never counts, so a room cannot be
// pointed outside the rooms root.
Result<bool> is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto st = entry.symlink_status(ec);
  if (ec) return std::unexpected(io_error("read type of", entry.path(), ec));
  return fs::is_directory(st);
}

}  // namespace

std::string room_dir_name(const tosk_protocol::RendezvousHash& room) { return room.to_hex(); }

// Opening the log creates the folder and file when needed. Counting records through the callback
// tells a fresh log from one that already has records. The meta is written only after that check,
// so an existing room's meta is not replaced.
Result<RoomStore> RoomStore::create(const fs::path& rooms_root, RoomMeta meta) {
  fs::path dir = rooms_root / room_dir_name(meta.room);
  std::size_t records = 0;
  auto opened = framed::FrameLog::open_raw(dir, room_log_file_name, framed::room_log,
                                           [&](tosk_protocol::ByteView) {
                                             ++records;
                                             return true;
                                           });
  if (!opened) return std::unexpected(std::move(opened.error()).context("create room store"));
  if (records > 0) {
    return std::unexpected(
        Error("already_exists", "room log already exists").context("create room store"));
  }
  if (auto w = write_meta(dir, meta); !w) {
    return std::unexpected(std::move(w.error()).context("create room store"));
  }
  dag::RoomDag graph(meta.room);
  return RoomStore(std::move(dir), std::move(meta), std::move(graph), std::move(opened->log));
}

Result<std::optional<LoadedRoom>> RoomStore::load(const fs::path& rooms_root,
                                                  const tosk_protocol::RendezvousHash& room) {
  return load_from_dir(rooms_root / room_dir_name(room), room);
}

Result<std::optional<LoadedRoom>> RoomStore::load_from_dir(
    const fs::path& dir, const tosk_protocol::RendezvousHash& room) {
  auto meta = read_meta(dir);
  if (!meta) return std::unexpected(std::move(meta.error()).context("load room store"));
  // A folder without meta is no room, even if a log is there.
  if (!*meta) return std::nullopt;
  auto loaded =
      framed::FrameLog::open<tosk_protocol::RoomEvent>(dir, room_log_file_name, framed::room_log);
  if (!loaded) return std::unexpected(std::move(loaded.error()).context("load room store"));

  dag::RoomDag graph(room);
  // Stored events are replayed without a roster: membership keys were
  // checked when they were first accepted.
  const std::uint64_t total = loaded->records.size();
  std::uint64_t taken = 0;
  for (auto& event : loaded->records) {
    // An empty roster and time 0 leave only the genesis and membership-ancestor rules in force.
    auto outcome = graph.insert(std::move(event), {}, 0);
    // Accepted lists this event plus every parked event it released, so each is counted once. For
    // example, a child logged before its parent yields Pending, then Accepted with 2 ids: taken 2.
    if (const auto* acc = std::get_if<dag::outcome::Accepted>(&outcome)) {
      taken += acc->ids.size();
    } else if (std::holds_alternative<dag::outcome::Duplicate>(outcome)) {
      ++taken;  // a repeat is not a loss
    }
  }
  // Whatever neither got accepted (directly or released later) nor repeated
  // one that was: refused, dropped when released, or still waiting now.
  const std::uint64_t rejected = total - taken;
  // The number of bytes the log cut while opening, passed through unchanged.
  const std::uint64_t truncated = loaded->truncated;
  return LoadedRoom{RoomStore(dir, std::move(**meta), std::move(graph), std::move(loaded->log)),
                    truncated, rejected};
}

// Among real folders named "<room hex>-<number>", picks the largest number; on equal numbers the
// last one listed wins because of >=.
Result<std::optional<LoadedRoom>> RoomStore::load_archived(
    const fs::path& rooms_root, const tosk_protocol::RendezvousHash& room) {
  const fs::path archive_root = rooms_root / archive_dir_name;
  std::error_code ec;
  fs::directory_iterator it(archive_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(io_error("list", archive_root, ec).context("load archived room"));
  }
  const std::string prefix = room_dir_name(room) + "-";
  std::optional<fs::path> best;
  std::uint64_t best_secs = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto dir = is_real_dir(*it);
    if (!dir) return std::unexpected(std::move(dir.error()).context("load archived room"));
    if (!*dir) continue;
    const std::string name = it->path().filename().native();
    // The name must be longer than the prefix, so a bare "<hex>-" is skipped before parsing.
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    auto secs = parse_archive_secs(std::string_view(name).substr(prefix.size()));
    if (!secs) continue;
    if (!best || *secs >= best_secs) {
      best = it->path();
      best_secs = *secs;
    }
  }
  // An error from increment is reported here, after the loop.
  if (ec) return std::unexpected(io_error("list", archive_root, ec).context("load archived room"));
  if (!best) return std::nullopt;
  return load_from_dir(*best, room);
}

// A missing root gives an empty list. Unreadable entries or metas are logged and skipped rather
// than failing the scan, and folders without meta, archived rooms and the archive folder itself
// are left out.
Result<std::vector<RoomMeta>> RoomStore::scan(const fs::path& rooms_root) {
  std::error_code ec;
  fs::directory_iterator it(rooms_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<RoomMeta>{};
    return std::unexpected(io_error("list", rooms_root, ec).context("scan rooms"));
  }
  std::vector<RoomMeta> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto dir = is_real_dir(*it);
    if (!dir) {
      tosk_protocol::log::warn("skipping unreadable room folder",
                               {{"error", dir.error().message()}});
      continue;
    }
    if (!*dir || it->path().filename() == archive_dir_name) continue;
    auto meta = read_meta(it->path());
    if (!meta) {
      tosk_protocol::log::warn("skipping unreadable room folder",
                               {{"error", meta.error().message()}});
      continue;
    }
    if (!*meta || (*meta)->archived) continue;
    out.push_back(std::move(**meta));
  }
  if (ec) return std::unexpected(io_error("list", rooms_root, ec).context("scan rooms"));
  return out;
}

// Only an Accepted outcome touches the log, and its ids are appended in acceptance order; parked
// events are written once they are released. An append failure replaces the outcome with the
// error.
Result<dag::InsertOutcome> RoomStore::insert(tosk_protocol::RoomEvent event,
                                             std::span<const tosk_protocol::PeerRecord> roster,
                                             tosk_protocol::TimestampMs now_ms) {
  auto outcome = dag_.insert(std::move(event), roster, now_ms);
  if (const auto* acc = std::get_if<dag::outcome::Accepted>(&outcome)) {
    for (const auto& id : acc->ids) {
      if (auto w = log_.append(*dag_.get(id)); !w) {
        return std::unexpected(std::move(w.error()).context("append room event"));
      }
    }
  }
  return outcome;
}

// Takes the store by value, so the caller gives it up. The meta is rewritten with archived set
// before the log closes and the folder moves. A target "<hex>-<secs>" that already exists is never
// replaced, so archiving the same room twice in one second fails with the move error.
Result<fs::path> RoomStore::archive(RoomStore store, const fs::path& rooms_root,
                                    tosk_protocol::TimestampSecs secs) {
  store.meta_.archived = true;
  const fs::path dir = std::move(store.dir_);
  const RoomMeta meta = std::move(store.meta_);
  auto written = write_meta(dir, meta);
  {
    // Closes the log and drops the graph before the folder moves.
    RoomStore closing = std::move(store);
  }
  // On a failed meta write nothing moves and the folder keeps its old meta.
  if (!written) return std::unexpected(std::move(written.error()).context("archive room"));
  const fs::path archive_root = rooms_root / archive_dir_name;
  if (auto made = make_dirs(archive_root); !made) {
    return std::unexpected(std::move(made.error()).context("archive room"));
  }
  fs::path target = archive_root / fmt::format("{}-{}", room_dir_name(meta.room), secs);
  if (int err = rename_no_replace(dir, target); err != 0) {
    return std::unexpected(io_error("move", dir, err).context("archive room"));
  }
  return target;
}

}  // namespace tosk_mesh::log
