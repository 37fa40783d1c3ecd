/*
 * Checks every payload record in three forms: the binary encoding compared as hex, JSON text
 * written in the same field order as the bytes, and a JSON value whose dump sorts keys
 * alphabetically. The check helper encodes a record once, reads it back through a Reader and
 * gathers the produced and expected results into an Expect, so one table drives all round-trip
 * cases. Further tests pin the roster host's nick normalization against verbatim member nicks, the
 * error code each malformed input maps to, whole-list failure on a bad element, and
 * SystemNotice::info keeping the moved message buffer.
 */
#include "tosk_protocol/event_payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <type_traits>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::wire::payloads {
namespace {

using tosk_protocol::testing::from_hex;

// Runs a string through the wire codec rather than hexing its raw bytes, so the result carries the
// length prefix too; this spares counting the bytes of texts with multibyte characters such as the
// em dash by hand.
std::string hex_text(std::string_view s) { return hex::encode(encode(std::string(s))); }

// One record in all three forms, and back from the binary one.
struct Expect {
  // Each pair is got_* (what the code produced) beside the expected value, so a failure prints
  // both under the case name.
  std::string name;
  std::string got_bytes, bytes;
  std::string got_text, text;
  std::string got_value, value;
  // True only if the produced bytes decoded, compared equal to the original and left no bytes
  // unread in the Reader.
  bool round_trip;
};

// Decodes through Codec<T>::decode on an explicit Reader instead of decode<T>, so r.remaining()
// can prove the decoder consumed exactly the bytes encode wrote.
template <class T>
Expect check(std::string name, const T& v, std::string bytes, std::string text, std::string value) {
  auto b = encode(v);
  Reader r(b);
  auto back = Codec<T>::decode(r);
  return Expect{std::move(name),
                hex::encode(b),
                std::move(bytes),
                to_json_text(v),
                std::move(text),
                dump_json(*to_json_value(v)),
                std::move(value),
                back && *back == v && r.remaining() == 0};
}

TEST(EventPayloads, AllThreeForms) {
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  // Signed ids travel as zigzag varints: -1 is "01", 5 is "0a", -2 is "03" and 100 is "c801".
  // Optional fields take a 00 or 01 tag ahead of the value. Unsigned 300 is "ac02", because 0x2c +
  // 2*128 = 300. The saturated pending_ops shows 4294967295 filling five bytes that end in 0f,
  // while DecodeRefusals shows a fifth byte of 10 being refused. u64 max takes ten bytes that end
  // in 01.
  const std::vector<Expect> cases = {
      check("delivery confirmed", DeliveryConfirmedData{300, "bo"}, "ac0202626f",
            R"({"msg_id":300,"by":"bo"})", R"({"by":"bo","msg_id":300})"),
      check("lobby reset -1", LobbyResetData{-1}, "01", R"({"thread_id":-1})",
            R"({"thread_id":-1})"),
      check("lobby current absent", LobbyCurrentData{}, "00", R"({"thread_id":null})",
            R"({"thread_id":null})"),
      check("lobby current 5", LobbyCurrentData{5}, "010a", R"({"thread_id":5})",
            R"({"thread_id":5})"),
      check("relay state", RelayStateData{"connected", 3}, "09" + hex::encode(as_bytes("connected")) + "03",
            R"({"state":"connected","pending_ops":3})", R"({"pending_ops":3,"state":"connected"})"),
      check("relay state saturated", RelayStateData{"down", 4294967295u}, "04646f776effffffff0f",
            R"({"state":"down","pending_ops":4294967295})",
            R"({"pending_ops":4294967295,"state":"down"})"),
      check("focus cleared", FocusChangedData{}, "0000", R"({"room":null,"peer":null})",
            R"({"peer":null,"room":null})"),
      check("focus room", FocusChangedData{"#7", std::nullopt}, "0102233700",
            R"({"room":"#7","peer":null})", R"({"peer":null,"room":"#7"})"),
      check("focus peer", FocusChangedData{std::nullopt, "al"}, "000102616c",
            R"({"room":null,"peer":"al"})", R"({"peer":"al","room":null})"),
      check("signed in", AuthStatusData{true, std::nullopt}, "0100",
            R"({"authenticated":true,"auth_error":null})",
            R"({"auth_error":null,"authenticated":true})"),
      check("signed out", AuthStatusData{false, "signed out \xe2\x80\x94 run `tosk login`"},
            "0001" + hex_text("signed out \xe2\x80\x94 run `tosk login`"),
            "{\"authenticated\":false,\"auth_error\":\"signed out \xe2\x80\x94 run `tosk login`\"}",
            "{\"auth_error\":\"signed out \xe2\x80\x94 run `tosk login`\",\"authenticated\":false}"),
      check("roster member", RosterMember{"ab", -2}, "02616203", R"({"nick":"ab","joined_ts":-2})",
            R"({"joined_ts":-2,"nick":"ab"})"),
      check("thread lobby roster",
            RosterData{"#7", ChatMode::Chat, std::nullopt, std::nullopt, {{"al", 100}}},
            "0223370000000102616cc801",
            R"({"room_id":"#7","mode":"chat","host":null,"name":null,"members":[{"nick":"al","joined_ts":100}]})",
            R"({"host":null,"members":[{"joined_ts":100,"nick":"al"}],"mode":"chat","name":null,"room_id":"#7"})"),
      check("private room roster",
            RosterData{"r", ChatMode::Chat, *Nick::try_new("ann"), "den", {}}, "017200" "0103616e6e"
            "010364656e" "00",
            R"({"room_id":"r","mode":"chat","host":"ann","name":"den","members":[]})",
            R"({"host":"ann","members":[],"mode":"chat","name":"den","room_id":"r"})"),
      check("peer left", PeerLeftData{"#7", "al"}, "022337" "02616c",
            R"({"room_id":"#7","peer":"al"})", R"({"peer":"al","room_id":"#7"})"),
      check("system notice", SystemNotice{"a", "b"}, "01610162", R"({"code":"a","msg":"b"})",
            R"({"code":"a","msg":"b"})"),
      check("peer message",
            PeerMessageData{"rdz_0", "al \xc2\xb7 bo", "al", "hi", 300, 0},
            "0572647a5f30" + hex_text("al \xc2\xb7 bo") + "02616c" "026869" "ac02" "00",
            "{\"room_id\":\"rdz_0\",\"room_label\":\"al \xc2\xb7 bo\",\"from\":\"al\",\"text\":\"hi\","
            "\"ts\":300,\"msg_id\":0}",
            "{\"from\":\"al\",\"msg_id\":0,\"room_id\":\"rdz_0\",\"room_label\":\"al \xc2\xb7 bo\","
            "\"text\":\"hi\",\"ts\":300}"),
      check("dm at the largest time", DmData{"bo", "", "yo", u64max, u64max},
            "02626f" "00" "02796f" "ffffffffffffffffff01" "ffffffffffffffffff01",
            R"({"from":"bo","to":"","text":"yo","ts":18446744073709551615,"msg_id":18446744073709551615})",
            R"({"from":"bo","msg_id":18446744073709551615,"text":"yo","to":"","ts":18446744073709551615})"),
      check("contact with routing key", ContactTrust{"al", "x", std::nullopt}, "02616c01017800",
            R"({"nick":"al","routing_key_hex":"x","verified_key_hex":null})",
            R"({"nick":"al","routing_key_hex":"x","verified_key_hex":null})"),
      check("pending offer",
            TransferSummary{"ab", TransferDirection::Receiving, "bo", "f", 10, 0, "pending"},
            "026162" "01" "02626f" "0166" "0a" "00" "07" + hex::encode(as_bytes("pending")),
            R"({"transfer_id":"ab","direction":"Receiving","peer":"bo","name":"f","size_bytes":10,"done_bytes":0,"state":"pending"})",
            R"({"direction":"Receiving","done_bytes":0,"name":"f","peer":"bo","size_bytes":10,"state":"pending","transfer_id":"ab"})"),
      check("sending", TransferSummary{"cd", TransferDirection::Sending, "al", "file", 1, 1, "sending"},
            "026364" "00" "02616c" "0466696c65" "01" "01" "07" + hex::encode(as_bytes("sending")),
            R"({"transfer_id":"cd","direction":"Sending","peer":"al","name":"file","size_bytes":1,"done_bytes":1,"state":"sending"})",
            R"({"direction":"Sending","done_bytes":1,"name":"file","peer":"al","size_bytes":1,"state":"sending","transfer_id":"cd"})"),
      check("empty room list", RoomListData{}, "00", R"({"rooms":[]})", R"({"rooms":[]})"),
  };
  // EXPECT rather than ASSERT, so one broken record still lets the other forms and the other
  // records report.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got_bytes, c.bytes) << c.name;
    EXPECT_EQ(c.got_text, c.text) << c.name;
    EXPECT_EQ(c.got_value, c.value) << c.name;
    EXPECT_TRUE(c.round_trip) << c.name;
  }
}

// Only the roster host is parsed as a Nick: surrounding whitespace is trimmed and letters are
// lower-cased, while inner spaces, empty or blank text, 43 characters and a non-ASCII letter are
// all refused.
TEST(EventPayloads, RosterHostFollowsNickRulesMembersDoNot) {
  struct Case {
    // Host text as sent, before any trimming; hex_text adds its length prefix.
    std::string host;
    std::optional<std::string> want;  // nullopt: the record is refused
  };
  const std::vector<Case> cases = {
      {"al", "al"}, {" Al ", "al"}, {"\tBO_b-1\n", "bo_b-1"}, {"a b", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {std::string(43, 'a'), std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    // "#7", mode chat, host present, no name, no members.
    auto bytes = from_hex("022337" "00" "01" + hex_text(c.host) + "00" "00");
    auto got = decode<RosterData>(bytes);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.host;
      EXPECT_EQ(got->host->str(), *c.want);
    } else {
      // A host that breaks the nick rules fails the whole record as invalid_value and never yields
      // a partial roster.
      EXPECT_EQ(got, std::unexpected(DecodeErrc::invalid_value)) << c.host;
    }
  }
  // The same texts as a member's nick or a sender stay exactly as written.
  RosterMember m{" Al ", 1};
  EXPECT_EQ(decode<RosterMember>(encode(m)), m);
  DmData dm{"a b", "", "x", 1, 2};
  EXPECT_EQ(decode<DmData>(encode(dm)), dm);
}

// Each row pairs input bytes with the single DecodeErrc expected; only the error is compared,
// never a value.
TEST(EventPayloads, DecodeRefusals) {
  struct Case {
    std::string name;
    std::function<Decoded<bool>(const Bytes&)> decode_ok;
    std::string bytes;
    DecodeErrc want;
  };
  // Generic lambda chosen by type_identity<T>: it wraps decode<T> into a function returning bool,
  // so rows for different record types fit one std::function column.
  auto with = []<class T>(std::type_identity<T>) {
    return [](const Bytes& b) -> Decoded<bool> {
      auto v = decode<T>(b);
      if (!v) return std::unexpected(v.error());
      return true;
    };
  };
  const auto progress = with(std::type_identity<TransferSummary>{});
  // A fifth varint byte of 10 goes past 32 bits, so it fails as bad_varint before any range check
  // on the direction. Ten bytes ending in 02 go past 64 bits, while the same prefix ending in 01
  // is u64 max and is accepted. The contact cut short sends the key's option tag and a length of 1
  // with no byte after it.
  const std::vector<Case> cases = {
      {"direction 2", progress, "026162" "02", DecodeErrc::invalid_value},
      {"direction as a bad varint", progress, "026162" "ffffffff10", DecodeErrc::bad_varint},
      {"chat mode 1", with(std::type_identity<RosterData>{}), "022337" "01", DecodeErrc::invalid_value},
      {"option tag 2", with(std::type_identity<FocusChangedData>{}), "02", DecodeErrc::bad_option},
      {"boolean 2", with(std::type_identity<AuthStatusData>{}), "0200", DecodeErrc::bad_bool},
      {"bad UTF-8", with(std::type_identity<SystemNotice>{}), "01c00162", DecodeErrc::bad_utf8},
      {"surrogate", with(std::type_identity<PeerLeftData>{}), "03eda080" "00", DecodeErrc::bad_utf8},
      {"text past the end", with(std::type_identity<PeerLeftData>{}), "05616263", DecodeErrc::unexpected_end},
      {"pending ops past 32 bits", with(std::type_identity<RelayStateData>{}), "00" "ffffffff10",
       DecodeErrc::bad_varint},
      {"msg id past 64 bits", with(std::type_identity<DeliveryConfirmedData>{}),
       "ffffffffffffffffff02", DecodeErrc::bad_varint},
      {"lobby id past 64 bits", with(std::type_identity<LobbyCurrentData>{}),
       "01" "ffffffffffffffffffff01", DecodeErrc::bad_varint},
      {"empty input", with(std::type_identity<LobbyResetData>{}), "", DecodeErrc::unexpected_end},
      {"contact cut short", with(std::type_identity<ContactTrust>{}), "02616c0101", DecodeErrc::unexpected_end},
  };
  // from_hex turns each row's text into bytes, and each call decodes from a fresh buffer.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode_ok(from_hex(c.bytes)), std::unexpected(c.want)) << c.name;
  }
}

// An empty list is a single zero count in bytes and [] in both JSON forms.
TEST(EventPayloads, ListsOfRecords) {
  EXPECT_EQ(hex::encode(encode(std::vector<ContactTrust>{})), "00");
  EXPECT_EQ(to_json_text(std::vector<ContactTrust>{}), "[]");
  EXPECT_EQ(dump_json(*to_json_value(std::vector<TransferSummary>{})), "[]");
  std::vector<ContactTrust> contacts = {{"al", std::nullopt, std::nullopt},
                                        {"bo", std::string(64, 'a'), std::string(64, 'b')}};
  EXPECT_EQ(decode<std::vector<ContactTrust>>(encode(contacts)), contacts);
  EXPECT_EQ(to_json_text(contacts),
            R"([{"nick":"al","routing_key_hex":null,"verified_key_hex":null},{"nick":"bo","routing_key_hex":")" +
                std::string(64, 'a') + R"(","verified_key_hex":")" + std::string(64, 'b') + R"("}])");
  // The first failure fails the whole list.
  auto bytes = encode(contacts);
  // The last byte lies inside the second contact's verified key text. Setting it to 0xff breaks
  // UTF-8, so the whole list is refused and the first valid contact is not returned.
  bytes.back() = 0xff;
  EXPECT_EQ(decode<std::vector<ContactTrust>>(bytes), std::unexpected(DecodeErrc::bad_utf8));
}

// SystemNotice::info copies the code (its buffer differs) but moves the message in (its buffer
// pointer is kept).
TEST(EventPayloads, SystemNoticeTakesTheMessageOver) {
  // 100 characters puts the text outside small-string storage, where a move would copy bytes and
  // the pointer comparison would prove nothing.
  std::string msg(100, 'x');
  const char* buffer = msg.data();
  std::string code = "bbs_ok";
  auto n = SystemNotice::info(code, std::move(msg));
  EXPECT_EQ(n.code, "bbs_ok");
  EXPECT_NE(n.code.data(), code.data());
  EXPECT_EQ(n.msg.data(), buffer);
  EXPECT_EQ(n, (SystemNotice{"bbs_ok", std::string(100, 'x')}));
}

}  // namespace
}  // namespace tosk_protocol::wire::payloads
