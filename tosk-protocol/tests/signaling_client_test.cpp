/*
 * Pins the wire format of every client-to-relay message. client_msg_cases lists each ClientMsg
 * variant once, in index order, with its wire name and exact bytes. The tests check the index,
 * unique names, byte-exact encoding, full consumption on decode and unexpected_end at every
 * truncation. Further tables cover refused indexes and tags, ClientEnvelope's optional operation
 * number ahead of the message, and the fixed user agent string.
 */
#include "tosk_protocol/signaling/client.h"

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
using samples::bob;
using samples::sealed;
using samples::sealed_hex;

// Holds one one-time key, so its list count encodes as 01.
PrekeyBundle bundle() {
  PrekeyBundle b;
  b.device_key = key_of(0x09);
  b.signed_prekey = key_of(0x0a);
  b.signed_prekey_sig.bytes.fill(0x0b);
  b.sign_key.fill(0x0c);
  b.one_time = {key_of(0x0d)};
  return b;
}

struct ClientMsgCase {
  std::string_view name;  // also the variant's wire name
  // The expected variant index, which is also the first encoded byte for these values below 128.
  std::size_t index;
  ClientMsg msg;
  std::string bytes;
};

// One case per variant, in index order, with the exact bytes the relay reads.
std::vector<ClientMsgCase> client_msg_cases() {
  using namespace client;
  client::SignKey sign_key;
  sign_key.key.fill(0x06);
  // Reserved variants keep their slots. BbsReply 42 (54), ThreadLobbySay -1 (01), CohortLobbyJoin
  // -64 (7f) and BbsDelete 64 (8001) are zigzag varints. Claim's 1800 is unsigned (880e). Hashes
  // take 16 bytes and keys 32, both with no length prefix.
  return {
      {"reserved_0", 0, Reserved0{}, "00"},
      {"hello", 1, Hello{"bob", key_of(0x01)}, "01" + bob + rep("01", 32)},
      {"identify", 2, Identify{"tk"}, "02" "02746b"},
      {"whois", 3, Whois{"bob"}, "03" + bob},
      {"bbs_list", 4, BbsList{20, std::nullopt}, "04" "14" "00"},
      {"bbs_post", 5, BbsPost{"s", "t"}, "05" "0173" "0174"},
      {"bbs_reply", 6, BbsReply{42, "s", "t"}, "06" "54" "0173" "0174"},
      {"bbs_upvote", 7, BbsUpvote{BbsTargetKind::Reply, 5}, "07" "01" "0a"},
      {"bbs_thread", 8, BbsThread{1}, "08" "02"},
      {"reserved_9", 9, Reserved9{}, "09"},
      {"bbs_subscribe", 10, BbsSubscribe{7}, "0a" "01" "0e"},
      {"reserved_11", 11, Reserved11{}, "0b"},
      {"rendezvous_reserve", 12, RendezvousReserve{ChatMode::Chat}, "0c" "00"},
      {"rendezvous_join", 13, RendezvousJoin{hash_of(0x02), key_of(0x03)}, "0d" + rep("02", 16) + rep("03", 32)},
      {"rendezvous_peers", 14, RendezvousPeers{hash_of(0x04)}, "0e" + rep("04", 16)},
      {"rendezvous_leave", 15, RendezvousLeave{hash_of(0x05)}, "0f" + rep("05", 16)},
      {"signal_to_nick", 16, SignalToNick{"bob", signal_kind::Offer{1, {"1.2.3.4:5"}}},
       "10" + bob + "00" "01" "01" "09312e322e332e343a35"},
      {"sign_key", 17, sign_key, "11" + rep("06", 32)},
      {"relay_dm", 18, RelayDm{"bob", sealed()}, "12" + bob + sealed_hex},
      {"reserved_19", 19, Reserved19{"x", sealed()}, "13" "0178" + sealed_hex},
      {"thread_lobby_join", 20, ThreadLobbyJoin{5}, "14" "0a"},
      {"thread_lobby_leave", 21, ThreadLobbyLeave{}, "15"},
      {"thread_lobby_say", 22, ThreadLobbySay{-1, "hi"}, "16" "01" "026869"},
      {"mailbox_ack", 23, MailboxAck{-2}, "17" "03"},
      {"relay_dm_to_device", 24, RelayDmToDevice{"bob", key_of(0x07), sealed()},
       "18" + bob + rep("07", 32) + sealed_hex},
      {"relay_cast_to_device", 25, RelayCastToDevice{"bob", key_of(0x08), sealed()},
       "19" + bob + rep("08", 32) + sealed_hex},
      {"signal_to_device", 26, SignalToDevice{"bob", key_of(0x08), signal_kind::Answer{7, {}}},
       "1a" + bob + rep("08", 32) + "010700"},
      {"prekey_bundle", 27, PrekeyBundleMsg{bundle()},
       "1b" + rep("09", 32) + rep("0a", 32) + rep("0b", 64) + rep("0c", 32) + "01" + rep("0d", 32)},
      {"bbs_delete", 28, BbsDelete{BbsTargetKind::Thread, 64}, "1c" "00" "8001"},
      {"relay_file_to_device", 29, RelayFileToDevice{"bob", key_of(0x0e), sealed()},
       "1d" + bob + rep("0e", 32) + sealed_hex},
      {"file_blob_ack", 30, FileBlobAck{300}, "1e" "d804"},
      {"claim", 31, Claim{"k", 1800}, "1f" "016b" "880e"},
      {"claim_release", 32, ClaimRelease{"k"}, "20" "016b"},
      {"claims", 33, Claims{}, "21"},
      {"cohort_lobby_join", 34, CohortLobbyJoin{-64}, "22" "7f"},
      {"cohort_lobby_leave", 35, CohortLobbyLeave{}, "23"},
      {"cohort_lobby_say", 36, CohortLobbySay{64, "hi"}, "24" "8001" "026869"},
  };
}

TEST(ClientMsg, EveryVariantEncodesExactlyAndRoundTrips) {
  const auto all = client_msg_cases();
  // 37 variants, indexes 0 through 36.
  ASSERT_EQ(all.size(), 37u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.index, i);
    EXPECT_EQ(c.msg.index(), c.index);
    EXPECT_EQ(c.msg.wire_name(), c.name);
    names.insert(c.msg.wire_name());

    const Bytes bytes = encode(c.msg);
    EXPECT_EQ(hex::encode(bytes), c.bytes);
    // Decoding through a Reader lets the test confirm that no bytes are left over.
    Reader r(bytes);
    auto back = Codec<ClientMsg>::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.msg);
    EXPECT_EQ(r.remaining(), 0u);
  }
  // A set as large as the case list means no two variants share a wire name.
  EXPECT_EQ(names.size(), all.size());
}

TEST(ClientMsg, EveryTruncationFails) {
  for (const auto& c : client_msg_cases()) {
    const Bytes bytes = from_hex(c.bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // Every proper prefix, including the empty one, must fail with unexpected_end instead of
      // decoding to a shorter message.
      EXPECT_EQ(decode<ClientMsg>(ByteView(bytes).first(n)), std::unexpected(DecodeErrc::unexpected_end))
          << c.name << " cut at " << n;
    }
  }
}

TEST(ClientMsg, OptionalIdsAndVariantIndexes) {
  struct Refusal {
    std::string_view bytes;
    DecodeErrc want;
  };
  // 0x25 = 37 is one past the last variant. ffffffff0f is the largest 32-bit value and still just
  // an unknown index, while a fifth byte of 10 exceeds 32 bits and gives bad_varint.
  for (const auto& c : std::initializer_list<Refusal>{
           {"25", DecodeErrc::invalid_value},          // one past the last variant
           {"ffffffff0f", DecodeErrc::invalid_value},  // largest u32 index
           {"ffffffff10", DecodeErrc::bad_varint},     // index wider than 32 bits
           {"041402", DecodeErrc::bad_option},         // bbs_list before_id tag
           {"0702", DecodeErrc::invalid_value},        // bbs_upvote kind 2
           {"0c01", DecodeErrc::invalid_value},        // rendezvous_reserve mode 1
           {"1f016bffffffff1f", DecodeErrc::bad_varint},  // ttl_secs past 32 bits
       }) {
    EXPECT_EQ(decode<ClientMsg>(from_hex(c.bytes)), std::unexpected(c.want)) << c.bytes;
  }
  // bbs_list with a before_id.
  const ClientMsg list = client::BbsList{20, -3};
  // before_id is present: tag 01, then -3 zigzag-encoded as 05.
  EXPECT_EQ(hex::encode(encode(list)), "04" "14" "01" "05");
  EXPECT_EQ(decode<ClientMsg>(encode(list)), list);
}

TEST(ClientEnvelope, OperationNumberComesFirst) {
  struct Case {
    std::optional<OpId> op;
    std::string_view bytes;
  };
  // The option tag and varint of the operation number precede the message bytes; the largest
  // 64-bit value takes nine ff bytes and a final 01.
  for (const auto& c : std::initializer_list<Case>{
           {OpId{7}, "0107" "0303626f62"},
           {std::nullopt, "00" "0303626f62"},
           {OpId{~std::uint64_t{0}}, "01ffffffffffffffffff01" "0303626f62"},
       }) {
    const ClientEnvelope env{c.op, client::Whois{"bob"}};
    EXPECT_EQ(hex::encode(encode(env)), c.bytes);
    EXPECT_EQ(decode<ClientEnvelope>(from_hex(c.bytes)), env);
  }
  // An option tag of 02 is refused with bad_option.
  EXPECT_EQ(decode<ClientEnvelope>(from_hex("0207")), std::unexpected(DecodeErrc::bad_option));
}

TEST(ClientEnvelope, TextsAreCarriedAsGiven) {
  // The daemon's own nick texts go out unchanged; only the relay judges them.
  const ClientEnvelope env{OpId{1}, client::Whois{" Bob "}};
  EXPECT_EQ(decode<ClientEnvelope>(encode(env)), env);
}

TEST(ClientUserAgent, NamesVersionAndWireProtocol) {
  // The expected text is fixed, so it must change together with the version or the wire number.
  EXPECT_EQ(client_user_agent(), "tosk/0.42.28 wire/17");
}

}  // namespace
}  // namespace tosk_protocol::signaling
