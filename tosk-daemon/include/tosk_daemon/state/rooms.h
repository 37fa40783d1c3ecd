// The rooms active on this device: registry entries by room id, and the live
// membership (`MeshRoom`) of each private room by its 16-byte room key.
//
// Thread-safe: both maps are sharded concurrent maps; every operation holds
// at most one shard lock, never across an await. A mesh is shared behind its
// own async mutex; the registry only stores, hands out and drops it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_daemon/state/locked.h"
#include "tosk_daemon/state/room_entry.h"
#include "tosk_mesh/room/mesh_room.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/room_list_item.h"

namespace tosk_daemon::state {

inline constexpr std::string_view private_room_prefix = "rdz_";

// "rdz_" and the 32 lower-case hex digits of the room key.
std::string hash_to_room_id(const tosk_protocol::RendezvousHash& hash);
// The room code: the 32 hex digits alone.
std::string hash_to_code(const tosk_protocol::RendezvousHash& hash);

namespace rooms {

// Room keys are public values; any even spread will do.
struct RoomKeyHash {
  std::size_t operator()(const tosk_protocol::RendezvousHash& h) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()));
  }
};

using SharedMesh = SharedLocked<tosk_mesh::MeshRoom>;

// What `require_private_mesh` hands back.
struct PrivateMesh {
  std::string room_id;
  tosk_protocol::RendezvousHash hash;
  SharedMesh mesh;
};

class RoomRegistry {
 public:
  // Stores the mesh under the room key, dropping any previous one.
  void register_mesh(const tosk_protocol::RendezvousHash& hash, SharedMesh mesh);
  SharedMesh mesh_for(const tosk_protocol::RendezvousHash& hash) const;
  // The room keys of every registered mesh, copied (no lock held after).
  std::vector<tosk_protocol::RendezvousHash> mesh_keys() const;

  // Inserts or replaces the entry under its id.
  void insert_entry(types::RoomEntry entry);
  std::optional<types::RoomEntry> entry(std::string_view room_id) const;
  // Changes an existing entry only; false when there is none.
  bool set_last_msg_ts(std::string_view room_id, tosk_protocol::TimestampMs ts);
  bool set_members(std::string_view room_id, std::vector<tosk_protocol::RosterEntry> members);

  // The entry's mesh hash; none when not registered or not a private room.
  std::optional<tosk_protocol::RendezvousHash> room_id_to_hash(std::string_view room_id) const;
  // "unknown_room" with "room not active locally" when the id has no entry
  // or the entry no mesh hash; "mesh not active locally" when the hash has
  // no registered mesh.
  std::expected<PrivateMesh, cmd::CmdErr> require_private_mesh(std::string_view room_id) const;

  // A numbered room's key ("#N") is its own label; a registered room with
  // members is labelled by their nicks joined with " · "; anything else by
  // the key itself.
  std::string room_label_for(std::string_view convo_key) const;

  // Every entry in room id order.
  std::vector<tosk_protocol::RoomListItem> room_list() const;
  // The same without numbered rooms ("#N"), whose lobbies the relay lists.
  std::vector<tosk_protocol::RoomListItem> room_list_typed() const;

  // Removes the mesh under the hash and the entry under the id; absent ones
  // are ignored.
  void teardown(std::string_view room_id, const tosk_protocol::RendezvousHash& hash);

 private:
  std::vector<types::RoomEntry> sorted_entries() const;

  rt::ShardedMap<std::string, types::RoomEntry> entries_;
  rt::ShardedMap<tosk_protocol::RendezvousHash, SharedMesh, RoomKeyHash> meshes_;
};

}  // namespace rooms
}  // namespace tosk_daemon::state
