/*
 * Pins the binary form of every ServerMsg variant: a varint variant index followed by that
 * variant's fields. Shared fixtures supply prekey grants, BBS threads, replies and chat lines. One
 * table drives the round-trip, truncation and naming tests. Further tables probe how nick
 * validation and value checks reject bad bytes with a specific DecodeErrc. decode_server_msg adds
 * a size limit on top of Codec decoding and keeps the decode error kind when it fails.
 */
#include "tosk_protocol/signaling/server.h"

#include <gtest/gtest.h>

#include <set>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"
#include "tosk_protocol/testing/keys.h"
#include "signaling_samples.h"

namespace tosk_protocol::signaling {
namespace {

using tosk_protocol::testing::from_hex;
using tosk_protocol::testing::rep;
using tosk_protocol::testing::key_of;
using tosk_protocol::testing::hash_of;
using tosk_protocol::testing::nick_of;
using samples::bob;
using samples::sealed;
using samples::sealed_hex;

// Each field holds a different repeated byte, so a misplaced field shows up as a wrong run in
// grant_hex.
PrekeyGrant grant() {
  PrekeyGrant g;
  g.device_key = key_of(0x01);
  g.signed_prekey = key_of(0x02);
  g.signed_prekey_sig.bytes.fill(0x03);
  g.sign_key.fill(0x04);
  return g;
}
BbsThread server_thread() {
  return BbsThread{.id = 1, .nick = nick_of("bob"), .subject = "s", .text = "t", .ts = 1000,
                   .pot = Flux{"5"}, .upvotes = 2, .reply_count = 3, .last_reply_ts = -1};
}
BbsReply server_reply() {
  return BbsReply{.id = 5, .thread_id = 42, .nick = nick_of("bob"), .subject = "", .text = "yo",
                  .ts = 0, .pot = Flux{"0"}, .upvotes = 0};
}
ThreadChatEntry thread_line() { return {1, 5, nick_of("bob"), "hi", 1000}; }
CohortChatEntry cohort_line() { return {2, -1, nick_of("bob"), "", 0}; }

const std::string grant_hex = rep("01", 32) + rep("02", 32) + rep("03", 64) + rep("04", 32) + "00";
// Signed fields are zigzag varints: id 1 is written 02, last_reply_ts -1 is written 01, and ts
// 1000 becomes 2000, written d00f. upvotes 2 and reply_count 3 stay plain.
const std::string thread_hex = "02" "03626f62" "0173" "0174" "d00f" "0135" "02" "03" "01";
// id 5 zigzags to 0a and thread_id 42 to 84, written 54; the empty subject is a lone 00 length.
const std::string reply_hex = "0a" "54" "03626f62" "00" "02796f" "00" "0130" "00";
// The first two fields are zigzagged (1 to 02, 5 to 0a), while 1000 is written e807 without
// zigzag.
const std::string thread_line_hex = "02" "0a" "03626f62" "026869" "e807";  // ts plain varint
// The first two fields zigzag as 2 to 04 and -1 to 01; the empty text is a 00 length.
const std::string cohort_line_hex = "04" "01" "03626f62" "00" "00";

// index is also the first byte of bytes in every case, since all indexes fit in one varint byte.
struct ServerMsgCase {
  std::string_view name;  // the variant's wire name
  std::size_t index;
  ServerMsg msg;
  std::string bytes;
};

// One case per variant in index order, plus a second shape where a variant's
// optional parts change its bytes.
std::vector<ServerMsgCase> server_msg_cases() {
  using namespace server;
  // Indexes run from 0 to 38 in order. OpResult, NickResult, WhoisResult, MailboxItem and
  // ClaimResult appear twice, so both states of an optional field or alternative branch are
  // pinned.
  return {
      {"Pong", 0, Pong{}, "00"},
      {"Error", 1, server::Error{ProtocolError{ProtocolErrorCode::UnknownShard, "x"}}, "01" "0c" "0178"},
      {"OpResult", 2, OpResult{OpId{7}, std::nullopt}, "02" "07" "00"},
      {"OpResult", 2, OpResult{OpId{7}, ProtocolError{ProtocolErrorCode::NotFound, "no"}},
       "02" "07" "01" "18" "026e6f"},
      {"HelloAck", 3, HelloAck{nick_of("bob")}, "03" + bob},
      {"NickResult", 4, NickResult{true, "ok", nick_of("bob")}, "04" "01" "026f6b" "01" + bob},
      {"NickResult", 4, NickResult{false, "", std::nullopt}, "04" "00" "00" "00"},
      {"WhoisResult", 5,
       WhoisResult{OpId{3}, nick_of("bob"), true, LastSeen(LastSeenAt{5}), std::nullopt, {}, std::nullopt},
       "05" "0103" + bob + "01" "010a" "00" "00" "00"},
      {"WhoisResult", 5,
       WhoisResult{std::nullopt, nick_of("bob"), false, LastSeen(LastSeenNever{}), key_of(0x01),
                   {key_of(0x01), key_of(0x02)}, grant()},
       "05" "00" + bob + "00" "00" "01" + rep("01", 32) + "02" + rep("01", 32) + rep("02", 32) + "01" +
           grant_hex},
      {"BbsThreads", 6, BbsThreads{OpId{1}, {server_thread()}}, "06" "0101" "01" + thread_hex},
      {"BbsThreadView", 7, BbsThreadView{std::nullopt, server_thread(), {server_reply()}},
       "07" "00" + thread_hex + "01" + reply_hex},
      {"BbsPostOk", 8, BbsPostOk{OpId{3}, 42}, "08" "0103" "54"},
      {"BbsNewThread", 9, BbsNewThread{server_thread()}, "09" + thread_hex},
      {"BbsNewReply", 10, BbsNewReply{server_reply()}, "0a" + reply_hex},
      {"BbsFluxResult", 11, BbsFluxResult{OpId{2}, Flux{"100"}}, "0b" "0102" "03313030"},
      {"BbsFluxUpdate", 12, BbsFluxUpdate{Flux{"7"}}, "0c" "0137"},
      {"RendezvousReserved", 13, RendezvousReserved{OpId{4}, hash_of(0x01), ChatMode::Chat},
       "0d" "0104" + rep("01", 16) + "00"},
      {"RendezvousPeers", 14,
       RendezvousPeers{std::nullopt, hash_of(0x02), {PeerRecord{nick_of("bob"), key_of(0x03), -1}}, ChatMode::Chat},
       "0e" "00" + rep("02", 16) + "01" + bob + rep("03", 32) + "01" "00"},
      {"RendezvousOk", 15, RendezvousOk{}, "0f"},
      {"RendezvousError", 16, RendezvousError{ProtocolErrorCode::Full}, "10" "0d"},
      {"LobbyError", 17, LobbyError{ProtocolErrorCode::ClaimNotHolder}, "11" "22"},
      {"SignalRecv", 18, SignalRecv{nick_of("bob"), signal_kind::Answer{7, {}}}, "12" + bob + "010700"},
      {"RelayDmRecv", 19, RelayDmRecv{nick_of("bob"), sealed(), 1000}, "13" + bob + sealed_hex + "d00f"},
      {"RelayCastRecv", 20, RelayCastRecv{nick_of("bob"), sealed(), -1}, "14" + bob + sealed_hex + "01"},
      {"ThreadLobbyJoined", 21, ThreadLobbyJoined{5, {RosterEntry{nick_of("bob"), 1}}, {thread_line()}},
       "15" "0a" "01" + bob + "02" "01" + thread_line_hex},
      {"ThreadLobbyChat", 22, ThreadLobbyChat{thread_line()}, "16" + thread_line_hex},
      {"ThreadLobbyMemberAdded", 23, ThreadLobbyMemberAdded{5, nick_of("bob")}, "17" "0a" + bob},
      {"ThreadLobbyMemberRemoved", 24, ThreadLobbyMemberRemoved{5, nick_of("bob")}, "18" "0a" + bob},
      {"ThreadLobbyClosed", 25, ThreadLobbyClosed{5}, "19" "0a"},
      {"RelayDmMailboxed", 26, RelayDmMailboxed{nick_of("bob"), 9}, "1a" + bob + "12"},
      {"MailboxItem", 27, MailboxItem{1, nick_of("bob"), 2, true, mailbox::Plain{"hi"}},
       "1b" "02" + bob + "04" "01" "00" "026869"},
      {"MailboxItem", 27, MailboxItem{1, nick_of("bob"), 2, false, mailbox::Sealed{sealed()}},
       "1b" "02" + bob + "04" "00" "01" + sealed_hex},
      {"RelayFileStored", 28, RelayFileStored{nick_of("bob"), 3, 2}, "1c" + bob + "06" "02"},
      {"FileBlobItem", 29, FileBlobItem{4, nick_of("bob"), 5, sealed()}, "1d" "08" + bob + "0a" + sealed_hex},
      {"ClaimResult", 30, ClaimResult{OpId{6}, "k", true, nick_of("bob"), 1},
       "1e" "0106" "016b" "01" "01" + bob + "02"},
      {"ClaimResult", 30, ClaimResult{std::nullopt, "k", false, std::nullopt, 0}, "1e" "00" "016b" "00" "00" "00"},
      {"ClaimsResult", 31, ClaimsResult{std::nullopt, {ClaimEntry{"k", nick_of("bob"), 1}}},
       "1f" "00" "01" "016b" + bob + "02"},
      {"CohortLobbyJoined", 32, CohortLobbyJoined{-1, {}, {cohort_line()}}, "20" "01" "00" "01" + cohort_line_hex},
      {"CohortLobbyChat", 33, CohortLobbyChat{cohort_line()}, "21" + cohort_line_hex},
      {"CohortLobbyMemberAdded", 34, CohortLobbyMemberAdded{-1, nick_of("bob")}, "22" "01" + bob},
      {"CohortLobbyMemberRemoved", 35, CohortLobbyMemberRemoved{-1, nick_of("bob")}, "23" "01" + bob},
      {"CohortLobbyClosed", 36, CohortLobbyClosed{-1}, "24" "01"},
      {"CohortBoardNewThread", 37, CohortBoardNewThread{2, server_thread()}, "25" "04" + thread_hex},
      {"CohortBoardNewReply", 38, CohortBoardNewReply{2, server_reply()}, "26" "04" + reply_hex},
  };
}

TEST(ServerMsg, EveryVariantDecodesFromExactBytes) {
  const auto all = server_msg_cases();
  std::set<std::size_t> indexes;
  std::set<std::string_view> names;
  // Each case is checked four ways: variant metadata, decoding from the bytes, full consumption of
  // the Reader, and re-encoding to the same hex.
  for (const auto& c : all) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.msg.index(), c.index);
    EXPECT_EQ(c.msg.wire_name(), c.name);
    indexes.insert(c.index);
    names.insert(c.name);

    const Bytes bytes = from_hex(c.bytes);
    Reader r(bytes);
    auto got = Codec<ServerMsg>::decode(r);
    ASSERT_TRUE(got.has_value()) << display(got.error());
    EXPECT_EQ(*got, c.msg);
    // Decoding leaves any excess unread, so zero remaining proves that the bytes hold exactly one
    // message.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(hex::encode(encode(c.msg)), c.bytes);
  }
  // Duplicate shapes collapse in the sets, so 39 distinct indexes and 39 distinct names mean every
  // variant has at least one case.
  EXPECT_EQ(indexes.size(), 39u);
  EXPECT_EQ(names.size(), 39u);
}

TEST(ServerMsg, EveryTruncationFails) {
  for (const auto& c : server_msg_cases()) {
    const Bytes bytes = from_hex(c.bytes);
    // Every proper prefix, the empty one included, must report unexpected_end, so no message can
    // be cut down to a shorter one that still decodes.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(decode<ServerMsg>(ByteView(bytes).first(n)), std::unexpected(DecodeErrc::unexpected_end))
          << c.name << " cut at " << n;
    }
  }
}

TEST(ServerMsg, TrailingBytesAreIgnored) {
  // decode<ServerMsg> stops after the one-byte Pong, unlike the Reader check above.
  EXPECT_EQ(decode<ServerMsg>(from_hex("00ffff")), ServerMsg(server::Pong{}));
}

TEST(ServerMsg, NicksAreReadLikeUserInput) {
  // " BOB " on the wire becomes bob wherever a nick stands.
  const std::string spaced = "05" "20424f4220";
  EXPECT_EQ(decode<ServerMsg>(from_hex("03" + spaced)), ServerMsg(server::HelloAck{nick_of("bob")}));
  // The same trimming and lowercasing applies inside nested records, here a PeerRecord inside
  // RendezvousPeers.
  auto peers = decode<ServerMsg>(from_hex("0e00" + rep("02", 16) + "01" + spaced + rep("03", 32) + "0100"));
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->get_if<server::RendezvousPeers>()->peers.at(0).nick, nick_of("bob"));
}

TEST(ServerMsg, OneBadNickFailsTheWholeMessage) {
  const std::string bad = "04626f6221";        // "bob!"
  const std::string empty = "00";              // ""
  const std::string spaces = "03202020";       // "   "
  // 43 letters, one past the 42 that ok_42 shows still passes.
  const std::string too_long = "2b" + rep("61", 43);
  const std::string ok_42 = "2a" + rep("61", 42);
  struct Case {
    std::string_view what;
    std::string bytes;
  };
  // Each bad nick sits at a different depth: optional fields, list elements after valid ones, and
  // records nested in a variant. Any one of them must fail the whole message with invalid_value.
  const std::vector<Case> cases = {
      {"HelloAck", "03" + bad},
      {"HelloAck empty", "03" + empty},
      {"HelloAck spaces", "03" + spaces},
      {"HelloAck 43 letters", "03" + too_long},
      {"NickResult optional nick", "04" "01" "00" "01" + bad},
      {"WhoisResult", "05" "00" + bad + "00" "00" "00" "00" "00"},
      {"second PeerRecord", "0e00" + rep("02", 16) + "02" + bob + rep("03", 32) + "01" + bad + rep("03", 32) +
                                "01" "00"},
      {"roster entry", "15" "0a" "01" + bad + "02" "00"},
      {"history line after a good roster", "15" "0a" "01" + bob + "02" "01" "02" "0a" + bad + "00" "00"},
      {"MailboxItem sender", "1b" "02" + bad + "04" "00" "00" "00"},
      {"claim holder", "1f" "00" "01" "016b" + empty + "02"},
      {"ClaimResult holder", "1e" "00" "016b" "01" "01" + too_long + "02"},
      {"thread author", "09" "02" + bad + "0173" "0174" "d00f" "0135" "02" "03" "01"},
      {"cohort reply author", "26" "04" "0a" "54" + bad + "00" "00" "00" "0130" "00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<ServerMsg>(from_hex(c.bytes)), std::unexpected(DecodeErrc::invalid_value)) << c.what;
  }
  // The length bound is inclusive: 42 letters decode.
  EXPECT_TRUE(decode<ServerMsg>(from_hex("03" + ok_42)).has_value());
}

TEST(ServerMsg, ValueRefusals) {
  struct Case {
    std::string_view what;
    std::string bytes;
    DecodeErrc want;
  };
  // Each case breaks one field of an otherwise well-formed message, so the expected error shows
  // which check fired. Enum values out of range give invalid_value. Bool and option tags other
  // than 00 or 01 give bad_bool and bad_option. Varints wider than their field give bad_varint. A
  // device key count of 2 needs 64 key bytes but only 40 follow, giving unexpected_end. 01c3 is a
  // one-byte string holding an incomplete UTF-8 sequence.
  const std::vector<Case> cases = {
      {"variant index 39", "27", DecodeErrc::invalid_value},
      {"variant index past u32", "ffffffff10", DecodeErrc::bad_varint},
      {"error code 35", "01" "23" "00", DecodeErrc::invalid_value},
      {"rendezvous error code 35", "10" "23", DecodeErrc::invalid_value},
      {"mailbox payload 2", "1b" "02" + bob + "04" "00" "02" "00", DecodeErrc::invalid_value},
      {"last_seen 2", "05" "00" + bob + "00" "02" "00" "00" "00", DecodeErrc::invalid_value},
      {"chat mode 1", "0d" "00" + rep("01", 16) + "01", DecodeErrc::invalid_value},
      {"signal index 2", "12" + bob + "020700", DecodeErrc::invalid_value},
      {"online byte 2", "05" "00" + bob + "02" "00" "00" "00" "00", DecodeErrc::bad_bool},
      {"late byte 2", "1b" "02" + bob + "04" "02" "00" "00", DecodeErrc::bad_bool},
      {"granted byte 2", "1e" "00" "016b" "02" "00" "00", DecodeErrc::bad_bool},
      {"ok byte 2", "04" "02" "00" "00", DecodeErrc::bad_bool},
      {"solicited tag 2", "08" "02" "03" "54", DecodeErrc::bad_option},
      {"whois grant tag 2", "05" "00" + bob + "00" "00" "00" "00" "02", DecodeErrc::bad_option},
      {"op_id past 64 bits", "02" "ffffffffffffffffff02" "00", DecodeErrc::bad_varint},
      {"queued past 32 bits", "1c" + bob + "06" "ffffffff1f", DecodeErrc::bad_varint},
      {"device key count beyond input", "05" "00" + bob + "00" "00" "00" "02" + rep("01", 40),
       DecodeErrc::unexpected_end},
      {"plain payload not utf-8", "1b" "02" + bob + "04" "00" "00" "01c3", DecodeErrc::bad_utf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<ServerMsg>(from_hex(c.bytes)), std::unexpected(c.want)) << c.what;
  }
}

TEST(DecodeServerMsg, RefusesOversizedPayloadBeforeDecoding) {
  // A Pong followed by padding: only the size check can refuse it.
  Bytes big(relay_msg_limit + 1, 0x00);
  // The expected WireLenError shows relay_msg_limit is 1048576, so 1048577 bytes are refused
  // before any decoding.
  auto r = decode_server_msg(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().too_large());
  EXPECT_EQ(r.error().len_error(), (WireLenError{1048577, 1048576}));
  EXPECT_EQ(r.error().display(), "wire payload 1048577 bytes exceeds limit 1048576");

  // At exactly the limit the same bytes decode as a Pong, so the limit is inclusive.
  big.pop_back();
  EXPECT_EQ(decode_server_msg(big), ServerMsg(server::Pong{}));
}

TEST(DecodeServerMsg, LargestDirectMessageDecodes) {
  // A live sealed message whose encoding is exactly the limit.
  server::RelayDmRecv dm{nick_of("bob"), sealed(), 1000};
  // overhead counts everything except the 2-byte sample ciphertext, and it includes that
  // ciphertext's 1-byte length prefix.
  const std::size_t overhead = encode(ServerMsg(dm)).size() - dm.sealed.ciphertext.size();
  // The ciphertext's length prefix grows from 1 to 3 bytes.
  dm.sealed.ciphertext.assign(relay_msg_limit - overhead - 2, 0x5a);
  const Bytes bytes = encode(ServerMsg(dm));
  // overhead plus (limit - overhead - 2) ciphertext bytes plus 2 extra prefix bytes lands exactly
  // on the limit.
  ASSERT_EQ(bytes.size(), relay_msg_limit);
  EXPECT_EQ(decode_server_msg(bytes), ServerMsg(dm));
}

TEST(DecodeServerMsg, DecodingErrorsKeepTheirKind) {
  // 27 is variant index 39, past the last variant; the error must stay a decode error rather than
  // too_large.
  auto r = decode_server_msg(from_hex("27"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().too_large());
  EXPECT_EQ(r.error().kind(), DecodeErrc::invalid_value);
  // rfind at position 0 checks that the text starts with the prefix.
  EXPECT_EQ(r.error().display().rfind("decode error: ", 0), 0u);
}

}  // namespace
}  // namespace tosk_protocol::signaling
