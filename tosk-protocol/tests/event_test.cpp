/*
 * Tests WireEvent, the tagged union of 25 event kinds, along with EventList and EventMap, in
 * binary, JSON text and JSON value forms. all_kinds supplies at least one case per kind, and each
 * one's leading varint tag follows the order of kind_names. The main test checks kind names, all
 * three forms, a decode that stops right after the event, and that every truncated prefix fails as
 * unexpected_end. Further tests cover encode determinism, the error code for each malformed input,
 * over-long tags and normalized roster hosts, JSON escaping, and list and map rules including a
 * repeated key.
 */
#include "tosk_protocol/event.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::wire {
namespace {

using tosk_protocol::testing::from_hex;

using payloads::TransferDirection;

// Raw bytes as hex without a length prefix; callers write the prefix themselves, such as "24" for
// the 36-byte room id.
std::string hex_of(std::string_view s) { return hex::encode(as_bytes(s)); }

// 32 hex characters; "rdz_" plus these gives the 36-character room id, hence its length byte 0x24.
constexpr std::string_view room_hex = "00112233445566778899aabbccddeeff";
// Its 20 digits give the length prefix "14" in the BbsFlux bytes; a Flux is kept as decimal text,
// so it is not limited to 64 bits.
const std::string flux_2_64 = "18446744073709551616";  // one past the 64-bit range

BbsThread thread() {
  return BbsThread{.id = 5,
                   .nick = *Nick::try_new("al"),
                   .subject = "s",
                   .text = "t",
                   .ts = 1000,
                   .pot = Flux{"12"},
                   .upvotes = 1,
                   .reply_count = 2,
                   .last_reply_ts = -1};
}
// Shared by BbsPost and CohortBoardPost. Signed values are zigzag: id 5 is "0a", ts 1000 is "d00f"
// (zigzag 2000 = 0x50 + 15*128), and last_reply_ts -1 is "01". The pot goes as the text "12".
const std::string thread_bytes = "0a" "02616c" "0173" "0174" "d00f" "023132" "01" "02" "01";
const std::string thread_text =
    R"({"id":5,"nick":"al","subject":"s","text":"t","ts":1000,"pot":"12","upvotes":1,"reply_count":2,"last_reply_ts":-1})";
// Same fields as thread_text, with keys sorted the way the value form dumps them.
const std::string thread_value =
    R"({"id":5,"last_reply_ts":-1,"nick":"al","pot":"12","reply_count":2,"subject":"s","text":"t","ts":1000,"upvotes":1})";

BbsReply reply() {
  return BbsReply{.id = 6,
                  .thread_id = 5,
                  .nick = *Nick::try_new("bo"),
                  .subject = "",
                  .text = "ok",
                  .ts = 0,
                  .pot = Flux{"0"},
                  .upvotes = 0};
}
// id 6 is "0c" and thread_id 5 is "0a" under zigzag; the empty subject is one 00 byte and the pot
// "0" is "0130".
const std::string reply_bytes = "0c" "0a" "02626f" "00" "026f6b" "00" "0130" "00";
const std::string reply_text =
    R"({"id":6,"thread_id":5,"nick":"bo","subject":"","text":"ok","ts":0,"pot":"0","upvotes":0})";
const std::string reply_value =
    R"({"id":6,"nick":"bo","pot":"0","subject":"","text":"ok","thread_id":5,"ts":0,"upvotes":0})";

RoomListItem private_room() {
  return RoomListItem{.id = "rdz_" + std::string(room_hex),
                      .host = "ann",
                      .code = std::string(room_hex),
                      .members = {"ann"}};
}
// Room id (length 0x24), absent name 00, host "ann", code (length 0x20 = 32), one member "ann",
// then last_msg_ts and root_hash_short both absent.
const std::string room_bytes = "24" + hex_of("rdz_") + hex_of(room_hex) + "00" "03616e6e" "0120" +
                               hex_of(room_hex) + "01" "03616e6e" "00" "00";
const std::string room_text = R"({"id":"rdz_)" + std::string(room_hex) +
                              R"(","name":null,"host":"ann","code":")" + std::string(room_hex) +
                              R"(","members":["ann"],"last_msg_ts":null,"root_hash_short":null})";
const std::string room_value = R"({"code":")" + std::string(room_hex) + R"(","host":"ann","id":"rdz_)" +
                               std::string(room_hex) +
                               R"(","last_msg_ts":null,"members":["ann"],"name":null,"root_hash_short":null})";

// 31 bytes, written as length "1f" below, because the em dash takes three bytes in UTF-8.
const std::string signed_out = "signed out \xe2\x80\x94 run `tosk login`";

// kind is the expected kind_name(); bytes are hex, while text and value are the two JSON forms.
struct EventCase {
  WireEvent event;
  std::string_view kind;
  std::string bytes;  // hex
  std::string text;
  std::string value;
};

std::vector<EventCase> all_kinds() {
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  // Cases are listed in tag order 00 through 18. ClaimNotHolder is sent as code 0x22, and
  // DecodeRefusals shows that 35 is refused. Dm's 2^63 timestamp takes ten unsigned varint bytes.
  return {
      {WireEvent::PeerMessage{{"#7", "#7", "al", "hi", 300, 0}}, "peer_message",
       "00" "022337" "022337" "02616c" "026869" "ac02" "00",
       R"({"PeerMessage":{"room_id":"#7","room_label":"#7","from":"al","text":"hi","ts":300,"msg_id":0}})",
       R"({"PeerMessage":{"from":"al","msg_id":0,"room_id":"#7","room_label":"#7","text":"hi","ts":300}})"},
      // A time stamp of 2^63 ms stays a positive number in both JSON forms.
      {WireEvent::Dm{{"bo", "", "yo", 9223372036854775808u, 7}}, "dm",
       "01" "02626f" "00" "02796f" "80808080808080808001" "07",
       R"({"Dm":{"from":"bo","to":"","text":"yo","ts":9223372036854775808,"msg_id":7}})",
       R"({"Dm":{"from":"bo","msg_id":7,"text":"yo","to":"","ts":9223372036854775808}})"},
      {WireEvent::Roster{{"#7", ChatMode::Chat, std::nullopt, std::nullopt, {{"al", 100}}}}, "roster",
       "02" "0223370000000102616cc801",
       R"({"Roster":{"room_id":"#7","mode":"chat","host":null,"name":null,"members":[{"nick":"al","joined_ts":100}]}})",
       R"({"Roster":{"host":null,"members":[{"joined_ts":100,"nick":"al"}],"mode":"chat","name":null,"room_id":"#7"}})"},
      {WireEvent::Roster{{"r", ChatMode::Chat, *Nick::try_new("ann"), "den", {{"ann", -1}, {"bo", 0}}}},
       "roster", "02" "0172" "00" "0103616e6e" "010364656e" "02" "03616e6e01" "02626f00",
       R"({"Roster":{"room_id":"r","mode":"chat","host":"ann","name":"den","members":[{"nick":"ann","joined_ts":-1},{"nick":"bo","joined_ts":0}]}})",
       R"({"Roster":{"host":"ann","members":[{"joined_ts":-1,"nick":"ann"},{"joined_ts":0,"nick":"bo"}],"mode":"chat","name":"den","room_id":"r"}})"},
      {WireEvent::PeerLeft{{"#7", "al"}}, "peer_left", "03" "022337" "02616c",
       R"({"PeerLeft":{"room_id":"#7","peer":"al"}})", R"({"PeerLeft":{"peer":"al","room_id":"#7"}})"},
      {WireEvent::BbsPost{thread()}, "bbs_post", "04" + thread_bytes, R"({"BbsPost":)" + thread_text + "}",
       R"({"BbsPost":)" + thread_value + "}"},
      {WireEvent::BbsReply{reply()}, "bbs_reply", "05" + reply_bytes, R"({"BbsReply":)" + reply_text + "}",
       R"({"BbsReply":)" + reply_value + "}"},
      // A balance past 64 bits keeps every digit, always as a string.
      {WireEvent::BbsFlux{Flux{flux_2_64}}, "bbs_flux", "06" "14" + hex_of(flux_2_64),
       R"({"BbsFlux":")" + flux_2_64 + R"("})", R"({"BbsFlux":")" + flux_2_64 + R"("})"},
      {WireEvent::Error{{ProtocolErrorCode::ClaimNotHolder, "no"}}, "error", "07" "22" "026e6f",
       R"({"Error":{"code":"ClaimNotHolder","msg":"no"}})", R"({"Error":{"code":"ClaimNotHolder","msg":"no"}})"},
      {WireEvent::System{payloads::SystemNotice::info("bbs_ok", "posted #5")}, "system",
       "08" "06" + hex_of("bbs_ok") + "09" + hex_of("posted #5"),
       R"({"System":{"code":"bbs_ok","msg":"posted #5"}})", R"({"System":{"code":"bbs_ok","msg":"posted #5"}})"},
      {WireEvent::FocusChanged{}, "focus_changed", "09" "0000",
       R"({"FocusChanged":{"room":null,"peer":null}})", R"({"FocusChanged":{"peer":null,"room":null}})"},
      {WireEvent::FocusChanged{{std::nullopt, "al"}}, "focus_changed", "09" "00" "0102616c",
       R"({"FocusChanged":{"room":null,"peer":"al"}})", R"({"FocusChanged":{"peer":"al","room":null}})"},
      {WireEvent::LobbyCurrent{{5}}, "lobby_current", "0a" "010a", R"({"LobbyCurrent":{"thread_id":5}})",
       R"({"LobbyCurrent":{"thread_id":5}})"},
      {WireEvent::LobbyCurrent{}, "lobby_current", "0a" "00", R"({"LobbyCurrent":{"thread_id":null}})",
       R"({"LobbyCurrent":{"thread_id":null}})"},
      {WireEvent::LobbyReset{{-1}}, "lobby_reset", "0b" "01", R"({"LobbyReset":{"thread_id":-1}})",
       R"({"LobbyReset":{"thread_id":-1}})"},
      {WireEvent::RoomList{{{private_room()}}}, "room_list", "0c" "01" + room_bytes,
       R"({"RoomList":{"rooms":[)" + room_text + "]}}", R"({"RoomList":{"rooms":[)" + room_value + "]}}"},
      {WireEvent::RoomList{}, "room_list", "0c" "00", R"({"RoomList":{"rooms":[]}})",
       R"({"RoomList":{"rooms":[]}})"},
      {WireEvent::RelayState{{"connected", 3}}, "relay_state", "0d" "09" + hex_of("connected") + "03",
       R"({"RelayState":{"state":"connected","pending_ops":3}})",
       R"({"RelayState":{"pending_ops":3,"state":"connected"}})"},
      {WireEvent::Auth{{true, std::nullopt}}, "auth", "0e" "0100",
       R"({"Auth":{"authenticated":true,"auth_error":null}})",
       R"({"Auth":{"auth_error":null,"authenticated":true}})"},
      {WireEvent::Auth{{false, signed_out}}, "auth", "0e" "00" "01" "1f" + hex_of(signed_out),
       R"({"Auth":{"authenticated":false,"auth_error":")" + signed_out + R"("}})",
       R"({"Auth":{"auth_error":")" + signed_out + R"(","authenticated":false}})"},
      {WireEvent::DeliveryConfirmed{{300, "bo"}}, "delivery_confirmed", "0f" "ac0202626f",
       R"({"DeliveryConfirmed":{"msg_id":300,"by":"bo"}})", R"({"DeliveryConfirmed":{"by":"bo","msg_id":300}})"},
      // Lobby member nicks are plain text: no trimming, no lower-casing.
      {WireEvent::LobbyMemberOnline{" A b"}, "lobby_member_online", "10" "0420412062",
       R"({"LobbyMemberOnline":" A b"})", R"({"LobbyMemberOnline":" A b"})"},
      {WireEvent::LobbyMemberOffline{"al"}, "lobby_member_offline", "11" "02616c",
       R"({"LobbyMemberOffline":"al"})", R"({"LobbyMemberOffline":"al"})"},
      {WireEvent::FileOffer{"ab", "bo", "f", 10}, "file_offer", "12" "026162" "02626f" "0166" "0a",
       R"({"FileOffer":{"transfer_id":"ab","from":"bo","name":"f","size_bytes":10}})",
       R"({"FileOffer":{"from":"bo","name":"f","size_bytes":10,"transfer_id":"ab"}})"},
      {WireEvent::FileProgress{"ab", TransferDirection::Receiving, 5, u64max}, "file_progress",
       "13" "026162" "01" "05" "ffffffffffffffffff01",
       R"({"FileProgress":{"transfer_id":"ab","direction":"Receiving","done_bytes":5,"total_bytes":18446744073709551615}})",
       R"({"FileProgress":{"direction":"Receiving","done_bytes":5,"total_bytes":18446744073709551615,"transfer_id":"ab"}})"},
      {WireEvent::FileProgress{"ab", TransferDirection::Sending, 0, 0}, "file_progress",
       "13" "026162" "00" "00" "00",
       R"({"FileProgress":{"transfer_id":"ab","direction":"Sending","done_bytes":0,"total_bytes":0}})",
       R"({"FileProgress":{"direction":"Sending","done_bytes":0,"total_bytes":0,"transfer_id":"ab"}})"},
      {WireEvent::FileDone{"ab", "f", "/tmp/f"}, "file_done", "14" "026162" "0166" "06" + hex_of("/tmp/f"),
       R"({"FileDone":{"transfer_id":"ab","name":"f","dest":"/tmp/f"}})",
       R"({"FileDone":{"dest":"/tmp/f","name":"f","transfer_id":"ab"}})"},
      {WireEvent::FileError{"ab", "oops"}, "file_error", "15" "026162" "046f6f7073",
       R"({"FileError":{"transfer_id":"ab","reason":"oops"}})",
       R"({"FileError":{"reason":"oops","transfer_id":"ab"}})"},
      {WireEvent::RoomInvite{"rdz_0", "al", std::nullopt, 300, R"(hi "x")"}, "room_invite",
       "16" "05" + hex_of("rdz_0") + "02616c" "00" "ac02" "06" + hex_of(R"(hi "x")"),
       R"({"RoomInvite":{"room_id":"rdz_0","from":"al","name":null,"ts":300,"text":"hi \"x\""}})",
       R"({"RoomInvite":{"from":"al","name":null,"room_id":"rdz_0","text":"hi \"x\"","ts":300}})"},
      {WireEvent::RoomInvite{"rdz_0", "al", "den", 0, ""}, "room_invite",
       "16" "05" + hex_of("rdz_0") + "02616c" "010364656e" "00" "00",
       R"({"RoomInvite":{"room_id":"rdz_0","from":"al","name":"den","ts":0,"text":""}})",
       R"({"RoomInvite":{"from":"al","name":"den","room_id":"rdz_0","text":"","ts":0}})"},
      {WireEvent::CohortBoardPost{-1, thread()}, "cohort_board_post", "17" "01" + thread_bytes,
       R"({"CohortBoardPost":{"cohort_id":-1,"thread":)" + thread_text + "}}",
       R"({"CohortBoardPost":{"cohort_id":-1,"thread":)" + thread_value + "}}"},
      {WireEvent::CohortBoardReply{3, reply()}, "cohort_board_reply", "18" "06" + reply_bytes,
       R"({"CohortBoardReply":{"cohort_id":3,"reply":)" + reply_text + "}}",
       R"({"CohortBoardReply":{"cohort_id":3,"reply":)" + reply_value + "}}"},
  };
}

// Returns the error message as text when to_json_value fails, so a failure shows up in the
// comparison instead of dereferencing an empty result.
std::string value_text(const WireEvent& e) {
  auto v = to_json_value(e);
  return v ? dump_json(*v) : "value failed: " + v.error().message();
}

TEST(WireEvent, EveryKindInAllThreeForms) {
  std::set<std::size_t> seen;
  for (const auto& c : all_kinds()) {
    SCOPED_TRACE(c.text);
    // Records each variant index so the check after the loop can prove every kind has at least one
    // case.
    seen.insert(c.event.index());
    EXPECT_EQ(c.event.kind_name(), c.kind);
    const Bytes bytes = encode(c.event);
    EXPECT_EQ(hex::encode(bytes), c.bytes);
    EXPECT_EQ(to_json_text(c.event), c.text);
    EXPECT_EQ(value_text(c.event), c.value);

    // Read back with a byte after it: the reader stops just past the event.
    Bytes longer = bytes;
    // A trailing zero byte that is not part of the event; a decoder that reads past the event's
    // end would consume it.
    longer.push_back(0x00);
    Reader r(longer);
    auto back = Codec<WireEvent>::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.event);
    EXPECT_EQ(r.remaining(), 1u);

    // Nothing partial: every cut-short form fails as the end of input.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // Every prefix from 0 to size-1 bytes must fail as unexpected_end, never as another error
      // and never as a shorter valid event.
      EXPECT_EQ(decode<WireEvent>(ByteView(bytes).first(n)), std::unexpected(DecodeErrc::unexpected_end))
          << "cut at " << n;
    }
  }
  // Both checks together fail if a kind is added to WireEvent without a case in all_kinds.
  EXPECT_EQ(seen.size(), WireEvent::kind_count);
  EXPECT_EQ(WireEvent::kind_count, 25u);
}

TEST(WireEvent, EqualEventsGiveIdenticalBytes) {
  // Inbox record ids hash these bytes, so copies must encode alike.
  for (const auto& c : all_kinds()) {
    WireEvent copy = c.event;
    EXPECT_EQ(encode(copy), encode(c.event));
  }
  WireEvent a = WireEvent::FileError{"ab", "oops"};
  WireEvent b = WireEvent::FileError{"ab", "oopz"};
  // Events that differ only in the last letter of the reason must give different bytes, or the
  // hashed ids would collide.
  EXPECT_NE(encode(a), encode(b));
}

TEST(WireEvent, KindNamesByIndex) {
  // Same order as the tags in all_kinds, so kind_names[i] names the event whose tag is i.
  const std::vector<std::string_view> names = {
      "peer_message", "dm", "roster", "peer_left", "bbs_post", "bbs_reply", "bbs_flux",
      "error", "system", "focus_changed", "lobby_current", "lobby_reset", "room_list",
      "relay_state", "auth", "delivery_confirmed", "lobby_member_online",
      "lobby_member_offline", "file_offer", "file_progress", "file_done", "file_error",
      "room_invite", "cohort_board_post", "cohort_board_reply"};
  ASSERT_EQ(names.size(), WireEvent::kind_count);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(WireEvent::kind_names[i], names[i]);
}

TEST(WireEvent, DecodeRefusals) {
  struct Case {
    std::string name;
    std::string bytes;
    DecodeErrc want;
  };
  // Tag 0x19 = 25 is one past the last kind. "ffffffff10" goes past 32 bits and "8080808080" runs
  // past five bytes, so both fail as bad_varint, while a lone "80" just runs out of input. A host
  // with a space, or an empty host, is refused as invalid_value, as is a board post author that
  // breaks the nick rules.
  const std::vector<Case> cases = {
      {"empty", "", DecodeErrc::unexpected_end},
      {"tag 25", "19", DecodeErrc::invalid_value},
      {"tag 127", "7f", DecodeErrc::invalid_value},
      {"tag with a fifth byte of 16", "ffffffff10", DecodeErrc::bad_varint},
      {"tag past five bytes", "8080808080", DecodeErrc::bad_varint},
      {"tag cut short", "80", DecodeErrc::unexpected_end},
      {"error code 35", "07" "23" "00", DecodeErrc::invalid_value},
      {"error code as a bad varint", "07" "ffffffff10", DecodeErrc::bad_varint},
      {"direction 2", "13" "026162" "02" "00" "00", DecodeErrc::invalid_value},
      {"chat mode 1", "02" "022337" "01" "00" "00" "00", DecodeErrc::invalid_value},
      {"roster host with a space", "02" "022337" "00" "01" "03612062" "00" "00", DecodeErrc::invalid_value},
      {"roster host empty", "02" "022337" "00" "01" "00" "00" "00", DecodeErrc::invalid_value},
      {"invite name marker 2", "16" "0161" "0161" "02", DecodeErrc::bad_option},
      {"auth boolean 2", "0e" "02" "00", DecodeErrc::bad_bool},
      {"file error reason not UTF-8", "15" "026162" "02c328", DecodeErrc::bad_utf8},
      {"lobby member not UTF-8", "10" "01ff", DecodeErrc::bad_utf8},
      {"board post author breaks nick rules", "04" "0a" "03612062", DecodeErrc::invalid_value},
      {"pending ops past 32 bits", "0d" "00" "8080808010", DecodeErrc::bad_varint},
      {"cohort id past 64 bits", "17" "ffffffffffffffffff02", DecodeErrc::bad_varint},
      {"text length past the end", "11" "0561", DecodeErrc::unexpected_end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<WireEvent>(from_hex(c.bytes)), std::unexpected(c.want)) << c.name;
  }
}

TEST(WireEvent, AcceptedReadings) {
  // A tag written longer than needed still reads.
  auto e = decode<WireEvent>(from_hex("8000" "022337" "022337" "02616c" "026869" "ac02" "00"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, WireEvent(WireEvent::PeerMessage{{"#7", "#7", "al", "hi", 300, 0}}));
  // The roster host is read like typed input.
  auto r = decode<WireEvent>(from_hex("02" "022337" "00" "01" "0420416c20" "00" "00"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get_if<WireEvent::Roster>()->value.host->str(), "al");
}

TEST(WireEvent, JsonEscapesInBothForms) {
  const std::string text = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f \xc3\xa9";
  const std::string escaped = R"(q\" b\\ \b\t\n\f\r \u0001\u001f)" "\x7f \xc3\xa9";
  WireEvent e = WireEvent::FileError{"ab", text};
  EXPECT_EQ(to_json_text(e), R"({"FileError":{"transfer_id":"ab","reason":")" + escaped + R"("}})");
  EXPECT_EQ(value_text(e), R"({"FileError":{"reason":")" + escaped + R"(","transfer_id":"ab"}})");
  EXPECT_EQ(decode<WireEvent>(encode(e)), e);
}

TEST(EventList, Forms) {
  EXPECT_EQ(hex::encode(encode(EventList{})), "00");
  EXPECT_EQ(to_json_text(EventList{}), "[]");
  EXPECT_EQ(dump_json(*to_json_value(EventList{})), "[]");

  EventList two = {WireEvent::FileError{"ab", "oops"}, WireEvent::LobbyReset{{-1}}};
  // Count 02, then each event's bytes one after another, with no separator or per-event length.
  EXPECT_EQ(hex::encode(encode(two)), "02" "15026162046f6f7073" "0b01");
  EXPECT_EQ(to_json_text(two),
            R"([{"FileError":{"transfer_id":"ab","reason":"oops"}},{"LobbyReset":{"thread_id":-1}}])");
  EXPECT_EQ(dump_json(*to_json_value(two)),
            R"([{"FileError":{"reason":"oops","transfer_id":"ab"}},{"LobbyReset":{"thread_id":-1}}])");
  EXPECT_EQ(decode<EventList>(encode(two)), two);

  // The first bad event fails the whole list.
  EXPECT_EQ(decode<EventList>(from_hex("02" "0b01" "19")), std::unexpected(DecodeErrc::invalid_value));
  // A count of 3 with only two events runs out of input, so the whole list fails.
  EXPECT_EQ(decode<EventList>(from_hex("03" "0b01" "0b01")), std::unexpected(DecodeErrc::unexpected_end));
}

TEST(EventMap, Forms) {
  EXPECT_EQ(hex::encode(encode(EventMap{})), "00");
  EXPECT_EQ(to_json_text(EventMap{}), "{}");
  EXPECT_EQ(dump_json(*to_json_value(EventMap{})), "{}");

  // Keys include a quote so escaping of map keys is exercised; "#7" and "a\"b" map to empty lists.
  EventMap m = {{"@bo", {WireEvent::LobbyReset{{-1}}}}, {"#7", {}}, {"a\"b", {}}};
  auto back = decode<EventMap>(encode(m));
  EXPECT_EQ(back, m);
  // Text keeps the map's own order; the value form sorts by key.
  std::string text;
  // Builds the expected text by iterating m itself, so the test holds whatever order the map type
  // iterates in.
  for (const auto& [k, v] : m) {
    text += text.empty() ? "{" : ",";
    std::string key;
    // json_escape supplies the key already quoted and escaped, which is why no quotes are added
    // around it here.
    json_escape(key, k);
    text += key + ":" + to_json_text(v);
  }
  text += "}";
  EXPECT_EQ(to_json_text(m), text);
  // Sorted bytewise: '#' (0x23) precedes '@' (0x40), which precedes 'a'.
  EXPECT_EQ(dump_json(*to_json_value(m)), R"({"#7":[],"@bo":[{"LobbyReset":{"thread_id":-1}}],"a\"b":[]})");
}

TEST(EventMap, RepeatedKeyKeepsTheLaterList) {
  // Two entries both keyed "a": first LobbyReset -1 ("0b01"), then LobbyReset -2 ("0b03"); the
  // second replaces the first.
  auto m = decode<EventMap>(from_hex("02" "0161" "01" "0b01" "0161" "01" "0b03"));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("a"), EventList{WireEvent::LobbyReset{{-2}}});
  // A bad event in a later entry fails the whole map, even though the earlier entry decoded.
  EXPECT_EQ(decode<EventMap>(from_hex("02" "0161" "01" "0b01" "0162" "01" "19")),
            std::unexpected(DecodeErrc::invalid_value));
}

}  // namespace
}  // namespace tosk_protocol::wire
