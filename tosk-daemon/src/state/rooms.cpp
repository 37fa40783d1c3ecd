/*
 * Keeps a registry of the rooms known locally, in two maps: room entries keyed by room id, and
 * shared meshes keyed by rendezvous hash. Each entry records its mesh's hash, so
 * require_private_mesh goes from id to entry to hash to mesh, and fails if either step is missing.
 * Listings copy a snapshot, sort it by id and turn each entry into a protocol list item. teardown
 * drops the mesh and the entry, and the caller supplies both keys.
 */
#include "tosk_daemon/state/rooms.h"

#include <algorithm>

#include "tosk_protocol/convo.h"

namespace tosk_daemon::state {

// The id is private_room_prefix followed by the hash's hex, so one hash always gives the same id.
// hash_to_code gives the bare hex, without the prefix.
std::string hash_to_room_id(const tosk_protocol::RendezvousHash& hash) {
  std::string id(private_room_prefix);
  id += hash.to_hex();
  return id;
}

std::string hash_to_code(const tosk_protocol::RendezvousHash& hash) { return hash.to_hex(); }

namespace types {

// Copies the entry's fields into a list item and reduces each roster entry to its nick string,
// keeping roster order.
tosk_protocol::RoomListItem RoomEntry::to_list_item() const {
  tosk_protocol::RoomListItem item;
  item.id = id;
  item.name = name;
  item.host = host;
  item.code = code;
  item.members.reserve(members.size());
  for (const auto& m : members) item.members.push_back(m.nick.str());
  item.last_msg_ts = last_msg_ts;
  return item;
}

}  // namespace types

namespace rooms {
namespace {

// A key counts as numbered when numeric_id parses it with the "#" prefix. Such keys are used as
// their own label and are left out of room_list_typed.
bool is_numbered_room(std::string_view key) {
  return tosk_protocol::numeric_id(key, "#").has_value();
}

cmd::CmdErr unknown_room(std::string message) { return cmd::CmdErr("unknown_room", std::move(message)); }

}  // namespace

void RoomRegistry::register_mesh(const tosk_protocol::RendezvousHash& hash, SharedMesh mesh) {
  // The map hands the replaced mesh back, so it is released after the shard
  // lock, never under it.
  meshes_.insert(hash, std::move(mesh));
}

SharedMesh RoomRegistry::mesh_for(const tosk_protocol::RendezvousHash& hash) const {
  return meshes_.get(hash).value_or(nullptr);
}

// The id is copied first, so the key never depends on entry after it has been moved from.
void RoomRegistry::insert_entry(types::RoomEntry entry) {
  std::string id = entry.id;
  entries_.insert(id, std::move(entry));
}

std::optional<types::RoomEntry> RoomRegistry::entry(std::string_view room_id) const {
  return entries_.get(std::string(room_id));
}

// The callback is handed a null entry for an unknown id. In that case nothing is stored and the
// result is false.
bool RoomRegistry::set_last_msg_ts(std::string_view room_id, tosk_protocol::TimestampMs ts) {
  return entries_.with(std::string(room_id), [ts](types::RoomEntry* e) {
    if (e) e->last_msg_ts = ts;
    return e != nullptr;
  });
}

// members is moved into the entry only when the entry exists; for an unknown id it is simply
// dropped with the call.
bool RoomRegistry::set_members(std::string_view room_id, std::vector<tosk_protocol::RosterEntry> members) {
  return entries_.with(std::string(room_id), [&members](types::RoomEntry* e) {
    if (e) e->members = std::move(members);
    return e != nullptr;
  });
}

std::optional<tosk_protocol::RendezvousHash> RoomRegistry::room_id_to_hash(
    std::string_view room_id) const {
  auto e = entry(room_id);
  if (!e) return std::nullopt;
  return e->mesh_hash;
}

// The two error messages tell which step failed: no entry for the id, or no mesh under the entry's
// hash. On success the result carries a copy of the id, the hash and the mesh pointer.
std::expected<PrivateMesh, cmd::CmdErr> RoomRegistry::require_private_mesh(
    std::string_view room_id) const {
  auto hash = room_id_to_hash(room_id);
  if (!hash) return std::unexpected(unknown_room("room not active locally"));
  SharedMesh mesh = mesh_for(*hash);
  if (!mesh) return std::unexpected(unknown_room("mesh not active locally"));
  return PrivateMesh{std::string(room_id), *hash, std::move(mesh)};
}

// Numbered rooms, unknown rooms and rooms with an empty roster are labelled by their key.
// Otherwise the label is the member nicks joined with " · ", so members alice and bob give "alice
// · bob".
std::string RoomRegistry::room_label_for(std::string_view convo_key) const {
  if (is_numbered_room(convo_key)) return std::string(convo_key);
  auto e = entry(convo_key);
  if (!e || e->members.empty()) return std::string(convo_key);
  std::string label;
  for (const auto& m : e->members) {
    if (!label.empty()) label += " \u00b7 ";
    label += m.nick.str();
  }
  return label;
}

// Entries are moved out of the temporary snapshot and sorted by plain string comparison of their
// ids, so "#10" sorts before "#2".
std::vector<types::RoomEntry> RoomRegistry::sorted_entries() const {
  std::vector<types::RoomEntry> out;
  for (auto& [id, e] : entries_.snapshot()) out.push_back(std::move(e));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Order follows meshes_.for_each and is not sorted.
std::vector<tosk_protocol::RendezvousHash> RoomRegistry::mesh_keys() const {
  std::vector<tosk_protocol::RendezvousHash> out;
  meshes_.for_each([&](const tosk_protocol::RendezvousHash& h, const SharedMesh&) { out.push_back(h); });
  return out;
}

std::vector<tosk_protocol::RoomListItem> RoomRegistry::room_list() const {
  std::vector<tosk_protocol::RoomListItem> out;
  for (const auto& e : sorted_entries()) out.push_back(e.to_list_item());
  return out;
}

// Same as room_list, but numbered rooms are skipped.
std::vector<tosk_protocol::RoomListItem> RoomRegistry::room_list_typed() const {
  std::vector<tosk_protocol::RoomListItem> out;
  for (const auto& e : sorted_entries()) {
    if (!is_numbered_room(e.id)) out.push_back(e.to_list_item());
  }
  return out;
}

// Nothing checks that hash belongs to room_id. Each erase removes whatever sits under its own key.
void RoomRegistry::teardown(std::string_view room_id, const tosk_protocol::RendezvousHash& hash) {
  meshes_.erase(hash);
  entries_.erase(std::string(room_id));
}

}  // namespace rooms
}  // namespace tosk_daemon::state
