/*
 * Pins the binary and JSON forms of the status, snapshot, focus and lobby records, and checks the
 * helpers that shape status output. The bin helper renders an encoding as hex, so expected bytes
 * read as groups of tag, length and payload. Other tests cover nick defaulting, relay link texts,
 * detection of numbered room keys, and how status_rooms filters a room registry.
 */
#include "tosk_protocol/records_status.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/records_lobby.h"

namespace tosk_protocol {
namespace {

std::string bin(const auto& v) { return hex::encode(encode(v)); }

TEST(FocusTarget, RoomAndPeerForms) {
  auto room = FocusTarget::of_room("rdz_ab");
  // FocusTarget is two optional texts. Here 01 marks the room present, 06 is its length, and the
  // trailing 00 is the absent peer.
  EXPECT_EQ(bin(room), "0106" + hex::encode(as_bytes("rdz_ab")) + "00");
  EXPECT_EQ(to_json_text(room), R"({"room":"rdz_ab","peer":null})");
  // FocusResponse starts with 01, which prints as "focused":true. Then 00 means no room, and 01 03
  // "bob" is the peer.
  EXPECT_EQ(bin(FocusResponse{.target = FocusTarget::of_peer("bob")}), "01" "00" "0103626f62");
  // Readers accept any combination, both absent included.
  for (const auto& t : {FocusTarget{}, FocusTarget{"a", "b"}})
    EXPECT_EQ(decode<FocusTarget>(encode(t)), t);
}

TEST(StatusResponse, FocusIsAnOption) {
  StatusResponse s{.nick = "anon", .relay = "down"};
  // Field order is nick, focus, rooms count, relay, authenticated, auth_error, flux and
  // policy_notice. Each empty option, empty list and false bool is a single 00 byte.
  EXPECT_EQ(bin(s), "04616e6f6e" "00" "00" "04646f776e" "00" "00" "00" "00");
  s.focus = FocusTarget::of_peer("bo");
  EXPECT_EQ(bin(s), "04616e6f6e" "01" "00" "0102626f" "00" "04646f776e" "00" "00" "00" "00");
  EXPECT_EQ(decode<StatusResponse>(encode(s)), s);
}

TEST(StatusResponse, FluxTextAndValueForms) {
  StatusResponse s{.nick = "a", .relay = "connected", .authenticated = true, .flux = 7};
  EXPECT_EQ(to_json_text(s),
            R"({"nick":"a","focus":null,"rooms":[],"relay":"connected","authenticated":true,"auth_error":null,"flux":7,"policy_notice":null})");
  EXPECT_EQ(dump_json(*to_json_value(s)),
            R"({"auth_error":null,"authenticated":true,"flux":7,"focus":null,"nick":"a","policy_notice":null,"relay":"connected","rooms":[]})");
  s.flux = static_cast<u128>(1) << 64;
  // The text form prints 2^64 exactly. The value form stops at 64 bits and fails with "number out
  // of range".
  EXPECT_NE(to_json_text(s).find(R"("flux":18446744073709551616,)"), std::string::npos);
  auto v = to_json_value(s);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "number out of range");
}

TEST(SnapshotResponse, EmptyRecentAndLists) {
  SnapshotResponse s{.nick = "a", .fingerprint = "0011aabb\u2026"};
  // The fingerprint length 0b is 11: eight ASCII bytes plus three UTF-8 bytes for U+2026. The
  // seven 00 bytes are focus, rooms, contacts, recent, authenticated, auth_error and flux.
  EXPECT_EQ(bin(s), "0161" "0b" + hex::encode(as_bytes("0011aabb\u2026")) + "00" "00" "00" "00" "00" "00" "00");
  EXPECT_EQ(to_json_text(s),
            "{\"nick\":\"a\",\"fingerprint\":\"0011aabb\u2026\",\"focus\":null,\"rooms\":[],\"contacts\":[],"
            "\"recent\":{},\"authenticated\":false,\"auth_error\":null,\"flux\":null}");
  // One key maps to an empty list and another to a one-event list, and both survive the round trip
  // as distinct keys.
  s.recent["#5"] = {};
  s.recent["@bo"] = {wire::ev::System{.value = {.code = "x", .msg = "y"}}};
  EXPECT_EQ(decode<SnapshotResponse>(encode(s)), s);
}

TEST(LobbyCurrentResponse, ThreadIdZigZag) {
  const std::vector<std::pair<std::int64_t, std::string_view>> cases = {
      {-1, "01"}, {64, "8001"}, {0, "00"}, {1, "02"}};
  for (const auto& [id, prefix] : cases) {
    LobbyCurrentResponse l{.thread_id = id};
    EXPECT_EQ(bin(l), std::string(prefix) + "00" "00" "00");
  }
  LobbyCurrentResponse l{.thread_id = 3, .room_id = "#3", .members = {{"ann"}, {"bo"}}};
  EXPECT_EQ(to_json_text(l),
            R"({"thread_id":3,"room_id":"#3","members":[{"nick":"ann"},{"nick":"bo"}],"recent":[]})");
  EXPECT_EQ(decode<LobbyCurrentResponse>(encode(l)), l);
}

TEST(StatusRecords, NickDefaultsToAnon) {
  EXPECT_EQ(nick_or_anon(std::nullopt), "anon");
  // An empty nick is treated the same as a missing one.
  EXPECT_EQ(nick_or_anon(std::string()), "anon");
  EXPECT_EQ(nick_or_anon(std::string("ann")), "ann");
}

TEST(StatusRecords, RelayLinkTexts) {
  EXPECT_EQ(text(RelayLink::down), "down");
  EXPECT_EQ(text(RelayLink::reconnecting), "reconnecting");
  EXPECT_EQ(text(RelayLink::connected), "connected");
  EXPECT_EQ(text(RelayLink::updating), "updating");
}

TEST(StatusRecords, NumberedRoomKeys) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"#12", true}, {"#0", true}, {"#-3", true}, {"#", false}, {"#12a", false},
      {"c#12", false}, {"rdz_00", false}, {"bbs", false}, {"#99999999999999999999", false}};
  for (const auto& [id, numbered] : cases) EXPECT_EQ(is_numbered_room_key(id), numbered) << id;
}

TEST(StatusRecords, StatusRoomsLeaveOutThreadLobbiesAndRootHashes) {
  std::vector<RoomListItem> registry = {
      RoomListItem{.id = "#12", .host = "a"},
      RoomListItem{.id = "rdz_ab", .host = "b", .root_hash_short = "0123456789ab"},
      RoomListItem{.id = "c#4", .host = "c"},
  };
  // Numbered keys such as "#12" are dropped, the rest keep their order, and root_hash_short is
  // cleared on the ones kept.
  auto rooms = status_rooms(registry);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].id, "rdz_ab");
  EXPECT_EQ(rooms[0].root_hash_short, std::nullopt);
  EXPECT_EQ(rooms[1].id, "c#4");
  EXPECT_TRUE(status_rooms({RoomListItem{.id = "#7"}}).empty());
}

}  // namespace
}  // namespace tosk_protocol
