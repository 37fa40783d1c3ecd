/*
 * Covers the roster records and the choice of host. ChatMode has a single valid index, 0.
 * RosterEntry and PeerRecord encode the nick as a length-prefixed string and timestamps as zigzag
 * varints (5 becomes 0a, -1 becomes 01). The 32-byte peer key is written raw with no length.
 * elect_host is checked against a table of tie rules and then for independence from input order.
 */
#include "tosk_protocol/roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

// All bytes are zero except the first and the last, which is enough to steer the key comparison in
// elect_host.
PeerKey key_with(std::uint8_t first, std::uint8_t last = 0) {
  PeerKey k;
  k.bytes.front() = first;
  k.bytes.back() = last;
  return k;
}

PeerRecord rec(std::string_view nick, TimestampSecs ts, PeerKey key) {
  // Nick::try_new returns an optional that is dereferenced here, so every test nick must pass the
  // nick rules.
  return PeerRecord{.nick = *Nick::try_new(nick), .peer_key = key, .registered_ts = ts};
}

TEST(ChatMode, OnlyIndexZero) {
  EXPECT_EQ(encode(ChatMode::Chat), Bytes{0x00});
  EXPECT_EQ(decode<ChatMode>(Bytes{0x00}), ChatMode::Chat);
  EXPECT_EQ(decode<ChatMode>(Bytes{0x01}), std::unexpected(DecodeErrc::invalid_value));
  EXPECT_EQ(to_json_text(ChatMode::Chat), R"("chat")");
  EXPECT_EQ(display(ChatMode::Chat), "Chat");
}

TEST(RosterRecords, BinaryForms) {
  const RosterEntry r{.nick = *Nick::try_new("al"), .joined_ts = 5};
  EXPECT_EQ(hex::encode(encode(r)), "02616c0a");
  EXPECT_EQ(decode<RosterEntry>(encode(r)), r);
  EXPECT_EQ(to_json_text(r), R"({"nick":"al","joined_ts":5})");

  const auto p = rec("al", -1, key_with(0xab, 0xcd));
  const auto bytes = encode(p);
  // The key appears as 64 hex digits (ab, sixty zeros, cd) with no length prefix before it.
  EXPECT_EQ(hex::encode(bytes), "02616c" "ab" + std::string(60, '0') + "cd" "01");
  EXPECT_EQ(decode<PeerRecord>(bytes), p);
  EXPECT_EQ(to_json_text(p), R"({"nick":"al","peer_key":"ab)" + std::string(60, '0') +
                                 R"(cd","registered_ts":-1})");
  // Dropping two bytes cuts off the timestamp and the key's last byte, so decoding stops with
  // unexpected_end.
  EXPECT_EQ(decode<PeerRecord>(ByteView(bytes).first(bytes.size() - 2)),
            std::unexpected(DecodeErrc::unexpected_end));
}

// elect_host picks the earliest registered_ts. A tie goes to the smaller key, compared byte by
// byte as unsigned values, and full equality keeps the earlier record. The result is a pointer
// into the given vector, or nullptr when the vector is empty.
TEST(ElectHost, Table) {
  struct Case {
    const char* what;
    std::vector<PeerRecord> peers;
    std::optional<std::size_t> want;  // index into peers
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"single", {rec("a", 9, key_with(9))}, 0},
      {"earlier wins whatever the key", {rec("a", 5, key_with(0)), rec("b", 3, key_with(0xff))}, 1},
      {"tie: smaller first byte", {rec("a", 7, key_with(2)), rec("b", 7, key_with(1))}, 1},
      {"tie: smaller last byte", {rec("a", 7, key_with(1, 4)), rec("b", 7, key_with(1, 3))}, 1},
      {"bytes compare unsigned", {rec("a", 7, key_with(0x80)), rec("b", 7, key_with(0x7f))}, 1},
      {"negative beats zero", {rec("a", 0, key_with(0)), rec("b", -1, key_with(0xff))}, 1},
      {"identical records keep the first", {rec("a", 1, key_with(1)), rec("a", 1, key_with(1))}, 0},
      {"nick plays no part", {rec("zz", 1, key_with(1)), rec("aa", 1, key_with(1))}, 0},
  };
  for (const auto& c : cases) {
    const PeerRecord* host = elect_host(c.peers);
    if (!c.want) {
      EXPECT_EQ(host, nullptr) << c.what;
    } else {
      // Compared by address, so the test checks which element was chosen and not merely that an
      // equal one was.
      EXPECT_EQ(host, &c.peers[*c.want]) << c.what;
    }
  }
}

TEST(ElectHost, SameAnswerInEveryOrder) {
  // A fixed seed keeps the records and every shuffle reproducible.
  std::mt19937 rng(7);
  std::vector<PeerRecord> peers;
  for (int i = 0; i < 12; ++i) {
    PeerKey k;
    for (auto& b : k.bytes) b = static_cast<std::uint8_t>(rng() % 4);  // frequent ties
    // The cast comes before subtracting 1, so timestamps are -1, 0 or 1 instead of an unsigned
    // wrap.
    peers.push_back(rec("n" + std::to_string(i), static_cast<TimestampSecs>(rng() % 3) - 1, k));
  }
  // Copied out because shuffling moves the records and would leave a pointer aimed at a different
  // one. Only timestamp and key are compared, since equal pairs can come from different records.
  const auto first = *elect_host(peers);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(peers.begin(), peers.end(), rng);
    const auto* h = elect_host(peers);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->registered_ts, first.registered_ts);
    EXPECT_EQ(h->peer_key, first.peer_key);
  }
}

}  // namespace
}  // namespace tosk_protocol
