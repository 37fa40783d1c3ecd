// The room registry: ids and codes, labels, lists, private-mesh look-ups.
#include "tosk_daemon/state/rooms.h"
#include "tosk_protocol/testing/keys.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tosk_daemon::state {
namespace {

using tosk_protocol::Nick;
using tosk_protocol::RendezvousHash;
using tosk_protocol::RosterEntry;
using types::RoomEntry;

using tosk_protocol::testing::hash_of;

// A roster entry built from a stored nick; the time stamp defaults to 1.
RosterEntry member(std::string nick, std::int64_t ts = 1) {
  return RosterEntry{Nick::from_stored(std::move(nick)), ts};
}

// A complete private-room entry: id and code both come from h, and name "ops", host "alice" and
// last_msg_ts 42 are what the list test checks.
RoomEntry private_room(const RendezvousHash& h, std::vector<RosterEntry> members = {}) {
  return RoomEntry{.id = hash_to_room_id(h),
                   .name = "ops",
                   .host = "alice",
                   .code = hash_to_code(h),
                   .members = std::move(members),
                   .last_msg_ts = 42,
                   .mesh_hash = h};
}

// An empty mesh locked on io's executor; io is never run, it only supplies the executor.
rooms::SharedMesh mesh(boost::asio::io_context& io) {
  return make_locked(rt::Executor(io.get_executor()), tosk_mesh::MeshRoom({}));
}

// The id is "rdz_" followed by the code, which is 32 hex characters: the zero hash gives 32 zeros,
// and hash_of(0xab) gives "ab" sixteen times, so its id is 4 + 32 = 36 long.
TEST(RoomIds, ZeroHashGivesPrefixedZeros) {
  const RendezvousHash zero{};
  EXPECT_EQ(hash_to_room_id(zero), "rdz_" + std::string(32, '0'));
  EXPECT_EQ(hash_to_code(zero), std::string(32, '0'));
  EXPECT_EQ(hash_to_room_id(hash_of(0xab)).size(), 36u);
  std::string abab;
  for (int i = 0; i < 16; ++i) abab += "ab";
  EXPECT_EQ(hash_to_code(hash_of(0xab)), abab);
  EXPECT_EQ(hash_to_room_id(hash_of(0xab)), "rdz_" + abab);
}

// A numbered key comes back as its own label even when an entry with that id has members. A
// private room's label joins its member nicks with a middle dot. An unknown id, an entry without
// members, and an empty key each come back unchanged.
TEST(RoomLabel, Table) {
  rooms::RoomRegistry reg;
  const auto h = hash_of(1);
  reg.insert_entry(private_room(h, {member("alice"), member("bob")}));
  // A numbered room's key stays the label even when an entry has that id.
  reg.insert_entry(RoomEntry{.id = "#7", .host = "(relay)", .members = {member("carol")}});
  reg.insert_entry(RoomEntry{.id = "rdz_empty", .host = "x"});

  struct Case {
    std::string key;
    std::string label;
  } cases[] = {
      {"#7", "#7"},
      {hash_to_room_id(h), "alice \u00b7 bob"},
      {"rdz_unknown", "rdz_unknown"},
      {"rdz_empty", "rdz_empty"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reg.room_label_for(c.key), c.label) << c.key;
}

// On success the result carries the room id, the hash and the registered mesh. No entry, or an
// entry without a mesh hash, gives "room not active locally"; an entry whose hash has no mesh
// gives "mesh not active locally".
TEST(RequirePrivateMesh, ReportsWhatIsMissing) {
  boost::asio::io_context io;
  rooms::RoomRegistry reg;
  const auto with_mesh = hash_of(1);
  const auto without_mesh = hash_of(2);
  reg.insert_entry(private_room(with_mesh));
  reg.insert_entry(private_room(without_mesh));
  reg.insert_entry(RoomEntry{.id = "rdz_nohash", .host = "me"});
  auto m = mesh(io);
  reg.register_mesh(with_mesh, m);

  auto ok = reg.require_private_mesh(hash_to_room_id(with_mesh));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->room_id, hash_to_room_id(with_mesh));
  EXPECT_EQ(ok->hash, with_mesh);
  EXPECT_EQ(ok->mesh, m);

  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"rdz_unregistered", "room not active locally"},
      {"rdz_nohash", "room not active locally"},
      {hash_to_room_id(without_mesh), "mesh not active locally"},
  };
  for (const auto& c : cases) {
    auto r = reg.require_private_mesh(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), cmd::CmdErr("unknown_room", c.message)) << c.id;
  }
}

// A second registration under the same hash replaces the first, and a use count of 1 shows the
// registry let go of it. Teardown removes the mesh, the entry and the id-to-hash look-up together,
// and tearing down an unknown room does nothing.
TEST(RoomRegistry, RegisterReplacesAndTeardownRemovesBoth) {
  boost::asio::io_context io;
  rooms::RoomRegistry reg;
  const auto h = hash_of(3);
  auto first = mesh(io);
  auto second = mesh(io);
  reg.register_mesh(h, first);
  reg.register_mesh(h, second);
  EXPECT_EQ(reg.mesh_for(h), second);
  EXPECT_EQ(first.use_count(), 1) << "the replaced mesh is released";

  reg.insert_entry(private_room(h));
  EXPECT_EQ(reg.room_id_to_hash(hash_to_room_id(h)), h);
  reg.teardown(hash_to_room_id(h), h);
  EXPECT_EQ(reg.mesh_for(h), nullptr);
  EXPECT_FALSE(reg.entry(hash_to_room_id(h)));
  EXPECT_FALSE(reg.room_id_to_hash(hash_to_room_id(h)));
  reg.teardown("rdz_never", hash_of(9));  // absent: nothing happens
}

// room_list returns all three entries. room_list_typed drops "#12" but keeps "c#3", and the
// private item copies the entry's fields, with member nicks as strings and no short root hash.
TEST(RoomRegistry, ListsLeaveNumberedRoomsOutOfTheTypedList) {
  rooms::RoomRegistry reg;
  const auto h = hash_of(4);
  reg.insert_entry(private_room(h, {member("alice"), member("bob")}));
  reg.insert_entry(RoomEntry{.id = "#12", .name = "#12", .host = "(relay)"});
  reg.insert_entry(RoomEntry{.id = "c#3", .name = "c#3", .host = "(relay)"});

  auto all = reg.room_list();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& i : all) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"#12", "c#3", hash_to_room_id(h)}));

  auto typed = reg.room_list_typed();
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].id, "c#3");
  const auto& item = typed[1];
  EXPECT_EQ(item.id, hash_to_room_id(h));
  EXPECT_EQ(item.name, "ops");
  EXPECT_EQ(item.host, "alice");
  EXPECT_EQ(item.code, hash_to_code(h));
  EXPECT_EQ(item.members, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(item.last_msg_ts, 42u);
  EXPECT_FALSE(item.root_hash_short);
}

}  // namespace
}  // namespace tosk_daemon::state
