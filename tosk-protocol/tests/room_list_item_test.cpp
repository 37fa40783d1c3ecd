/*
 * Checks the three outward forms of a room list entry against exact expected text. The binary
 * encoding uses length-prefixed strings, a 00/01 tag before each optional and a varint count
 * before lists. The JSON text keeps declaration order, while the JSON value's dump sorts keys.
 * Each case decodes its own bytes to confirm a round trip, and a refusal table pins the DecodeErrc
 * that each broken input yields.
 */
#include "tosk_protocol/room_list_item.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

constexpr std::string_view room_hex = "00112233445566778899aabbccddeeff";

// Hex of the binary encoding of a bare string, that is, its varint length followed by its bytes,
// so that expectations can be built from readable text.
std::string hex_text(std::string_view s) {
  return hex::encode(encode(std::string(s)));
}

// Sets only id, host, code and one member; name, last_msg_ts and root_hash_short stay absent, so
// each of them encodes as a single 00 tag.
RoomListItem private_room() {
  return RoomListItem{.id = "rdz_" + std::string(room_hex),
                      .name = std::nullopt,
                      .host = "ann",
                      .code = std::string(room_hex),
                      .members = {"ann"},
                      .last_msg_ts = std::nullopt,
                      .root_hash_short = std::nullopt};
}

TEST(RoomListItem, PrivateRoomInAllThreeForms) {
  const auto item = private_room();
  const std::string id = "rdz_" + std::string(room_hex);
  // id (36 bytes), no name, host, code (32 digits), one member, two absents.
  EXPECT_EQ(hex::encode(encode(item)), "24" + hex::encode(as_bytes(id)) + "00" + "03616e6e" +
                                           "0120" + hex::encode(as_bytes(room_hex)) + "01" +
                                           "03616e6e" + "00" + "00");
  // to_json_text writes fields in declaration order and writes absent optionals as null.
  EXPECT_EQ(to_json_text(item), R"({"id":")" + id + R"(","name":null,"host":"ann","code":")" +
                                    std::string(room_hex) +
                                    R"(","members":["ann"],"last_msg_ts":null,"root_hash_short":null})");
  // The JSON value form does not keep declaration order: its keys come out sorted, code first and
  // root_hash_short last.
  EXPECT_EQ(dump_json(*to_json_value(item)),
            R"({"code":")" + std::string(room_hex) + R"(","host":"ann","id":")" + id +
                R"(","last_msg_ts":null,"members":["ann"],"name":null,"root_hash_short":null})");
  EXPECT_EQ(decode<RoomListItem>(encode(item)), item);
}

TEST(RoomListItem, EveryOptionalPresent) {
  RoomListItem item{.id = "#12",
                    .name = "den",
                    .host = "Bo b",
                    .code = std::nullopt,
                    .members = {"al", "Bo b", ""},
                    .last_msg_ts = 9223372036854775808u,
                    .root_hash_short = "0123456789ab"};
  // 03233132 is the id "#12", and name is the present tag 01 followed by "den". Code is absent
  // (00) and the member count is 03, with the empty third member as a lone 00 length. last_msg_ts
  // 2^63 is an unsigned varint of nine 80 bytes and a final 01, ten bytes for a value past the
  // signed 64-bit range.
  EXPECT_EQ(hex::encode(encode(item)),
            "03233132" "010364656e" + hex_text("Bo b") + "00" "03" "02616c" + hex_text("Bo b") +
                "00" "01" "80808080808080808001" "01" + hex_text("0123456789ab"));
  // last_msg_ts is printed as a bare unsigned number, not as a string.
  EXPECT_EQ(to_json_text(item),
            R"({"id":"#12","name":"den","host":"Bo b","code":null,"members":["al","Bo b",""],)"
            R"("last_msg_ts":9223372036854775808,"root_hash_short":"0123456789ab"})");
  // Plain text fields take display text as it is, without nick rules.
  EXPECT_EQ(decode<RoomListItem>(encode(item)), item);
}

TEST(RoomListItem, Refusals) {
  struct Case {
    std::string bytes;
    DecodeErrc want;
  };
  // Fields run as id "a" (0161), name tag, host "h" (0168), code tag, member count and then
  // last_msg_ts. A tag of 02 gives bad_option and a 0xff byte inside host gives bad_utf8. A member
  // count equal to the largest 64-bit varint runs past the input, and a tenth varint byte of 02
  // overflows 64 bits, giving bad_varint.
  const std::vector<Case> cases = {
      {"", DecodeErrc::unexpected_end},
      {"0161", DecodeErrc::unexpected_end},
      {"016102", DecodeErrc::bad_option},
      {"0161000168", DecodeErrc::unexpected_end},
      {"01610001ff", DecodeErrc::bad_utf8},
      {"016100016800" "ffffffffffffffffff01", DecodeErrc::unexpected_end},
      {"016100016800" "00" "01" "ffffffffffffffffff02", DecodeErrc::bad_varint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<RoomListItem>(*hex::decode_vec(c.bytes)), std::unexpected(c.want)) << c.bytes;
  }
}

TEST(RoomListItem, Lists) {
  // A list is a varint count followed by its items, so an empty list is the single byte 00 and its
  // JSON form is [].
  EXPECT_EQ(hex::encode(encode(std::vector<RoomListItem>{})), "00");
  EXPECT_EQ(to_json_text(std::vector<RoomListItem>{}), "[]");
  // The second entry sets only id and host, and the rest take their defaults, which the JSON check
  // below shows as name null.
  std::vector<RoomListItem> two{private_room(), RoomListItem{.id = "#1", .host = "al"}};
  EXPECT_EQ(decode<std::vector<RoomListItem>>(encode(two)), two);
  EXPECT_EQ(to_json_text(two).front(), '[');
  // Items are joined by a bare comma, and each item's fields follow declaration order.
  EXPECT_NE(to_json_text(two).find(R"(},{"id":"#1","name":null,"host":"al",)"), std::string::npos);
}

}  // namespace
}  // namespace tosk_protocol
