// The durable state of one private room: a folder under the rooms root with
// `meta.dat` and the room log `log.dat` (a frame log of room events), and in
// memory the room's event graph rebuilt from that log. Every event the graph
// accepts is appended at once. A room that ends is archived: its folder
// moves, whole, to `archive/<hex>-<secs>` under the rooms root, where
// transcripts can still read it.
//
// Not thread-safe: the daemon keeps each open store behind its own async
// mutex; `archive` runs only for the last holder. Move-only; dropping a store
// closes its log. Folders it creates are 0700 and files 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tosk_mesh/framed/frame_log.h"
#include "tosk_mesh/room/room_dag.h"
#include "tosk_mesh/room/room_meta.h"
#include "tosk_protocol/error.h"

namespace tosk_mesh::log {

inline constexpr std::string_view room_log_file_name = "log.dat";
inline constexpr std::string_view archive_dir_name = "archive";

struct LoadedRoom;

class RoomStore {
 public:
  // Opens (creating) rooms_root/<hex>/log.dat and writes meta.dat. A log that
  // already holds events fails with "already_exists" / "room log already
  // exists" and both files stay as they were; a folder with an empty or
  // missing log is reused.
  static tosk_protocol::Result<RoomStore> create(const std::filesystem::path& rooms_root,
                                                 RoomMeta meta);

  // rooms_root/<hex of room>: see load_from_dir.
  static tosk_protocol::Result<std::optional<LoadedRoom>> load(
      const std::filesystem::path& rooms_root, const tosk_protocol::RendezvousHash& room);

  // None when `dir` has no readable meta (not a room). Otherwise opens the
  // log (cutting a damaged tail) and replays every event, in file order, into
  // a graph for `room` with an empty roster. The log is not rewritten.
  static tosk_protocol::Result<std::optional<LoadedRoom>> load_from_dir(
      const std::filesystem::path& dir, const tosk_protocol::RendezvousHash& room);

  // The newest archive folder of the room (largest number after the dash;
  // the last listed among equals), or none.
  static tosk_protocol::Result<std::optional<LoadedRoom>> load_archived(
      const std::filesystem::path& rooms_root, const tosk_protocol::RendezvousHash& room);

  // The meta of every active room under the root, in listing order. A
  // missing root is an empty list. Folders named "archive", plain files,
  // folders without a meta and archived metas are skipped; so is a folder
  // whose meta cannot be read (logged), so one bad folder hides no other room.
  static tosk_protocol::Result<std::vector<RoomMeta>> scan(const std::filesystem::path& rooms_root);

  // Inserts into the graph, then appends every event it accepted, in order.
  // The first append error is returned; the graph keeps every accepted event
  // (those not appended are missing from the log after the next load).
  tosk_protocol::Result<dag::InsertOutcome> insert(tosk_protocol::RoomEvent event,
                                                   std::span<const tosk_protocol::PeerRecord> roster,
                                                   tosk_protocol::TimestampMs now_ms);

  // Marks the meta archived, closes the log and moves the folder to
  // rooms_root/archive/<hex>-<secs>, returning that path. An existing
  // archive folder is never replaced: the rename then fails and the folder
  // stays in place marked archived (scan skips it from then on).
  static tosk_protocol::Result<std::filesystem::path> archive(
      RoomStore store, const std::filesystem::path& rooms_root, tosk_protocol::TimestampSecs secs);

  const std::filesystem::path& dir() const { return dir_; }
  const RoomMeta& meta() const { return meta_; }
  const dag::RoomDag& dag() const { return dag_; }
  // True while this device has joined the room and not yet posted its own
  // Joined event; set and cleared by synchronisation.
  bool join_pending() const { return join_pending_; }
  void set_join_pending(bool v) { join_pending_ = v; }

 private:
  RoomStore(std::filesystem::path dir, RoomMeta meta, dag::RoomDag dag, framed::FrameLog log)
      : dir_(std::move(dir)), meta_(std::move(meta)), dag_(std::move(dag)), log_(std::move(log)) {}

  std::filesystem::path dir_;
  RoomMeta meta_;
  dag::RoomDag dag_;
  framed::FrameLog log_;
  bool join_pending_ = false;
};

// A loaded store with what loading found: bytes cut from a damaged log tail,
// and stored events the graph did not take (refused, dropped, or still
// waiting for a parent after the whole log was replayed).
struct LoadedRoom {
  RoomStore store;
  std::uint64_t truncated = 0;
  std::uint64_t rejected = 0;
};

// The folder name of a room: its key as 32 lower-case hex digits.
std::string room_dir_name(const tosk_protocol::RendezvousHash& room);

}  // namespace tosk_mesh::log
