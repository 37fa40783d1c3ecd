/*
 * Tests the command set: every_command builds one value of each alternative in the order the Cmd
 * variant declares them, so a vector position equals the variant index, the first wire byte and
 * the entry in cmd_names. A command encodes as its index as a varint, then its fields back to
 * back; unit commands are the index byte alone. Exact hex vectors fix field order, option tags,
 * zigzag for signed fields and length-prefixed text. Decoding is checked against truncation,
 * unknown indices, bad booleans and option tags, bad UTF-8 and overlong varints, along with the
 * connection-bound set and the Target and ConfigPatch helpers.
 */
#include "tosk_protocol/cmd.h"

#include <gtest/gtest.h>

#include <set>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::cmd {
namespace {

using tosk_protocol::testing::from_hex;

// One command of every kind, with fields away from their defaults.
std::vector<Cmd> every_command() {
  // Order matters: entry i must be the alternative whose variant index is i, which the first test
  // checks against cmd_count and cmd_names; InboxMark sits last at 56, so there are 57 kinds.
  return {
      Subscribe{},
      Shutdown{},
      Status{},
      Whoami{},
      IdCard{},
      Snapshot{},
      Login{"alice", "tok-123"},
      Logout{},
      Whois{"bob"},
      BbsPost{"subject", "body text"},
      BbsList{20, -7},
      BbsSubscribe{42},
      BbsReply{-3, "re", "reply text"},
      BbsUpvote{"thread", 9},
      BbsThread{5},
      RoomNew{"carol"},
      RoomAccept{"rdz_00112233445566778899aabbccddeeff"},
      RoomLeave{"rdz_1"},
      RoomDestroy{"rdz_2"},
      RoomList{},
      RoomMessages{"#12"},
      RoomTranscript{"rdz_3"},
      LobbyJoin{12},
      LobbyLeave{},
      LobbyCurrent{},
      Send{"hi \xe2\x9c\x93", Target::room("r1")},
      NetDiag{},
      Inbox{},
      Focus{Target::peer("bob")},
      Quiet{false},
      PrefsSet{ConfigPatch{"wss://relay.example", true, false, true}},
      ContactAdd{"dave", std::string(64, 'a')},
      ContactRemove{"dave"},
      ContactsList{},
      FileSend{"erin", "/tmp/a file.txt"},
      FileList{},
      FileAccept{std::string(32, 'f'), "/tmp/in"},
      FileReject{std::string(32, '0')},
      FileCancel{std::string(32, '1')},
      Attach{true},
      Detach{},
      InboxList{"@bob", true, 20, 300, "tosk-mcp"},
      Hello{"agent-7", "tosk", "0.42.28"},
      PolicyPending{},
      PolicyDecide{"tok", true},
      InboxAck{"mine", 1ull << 40},
      Recv{5, "c", RecvFilter::board, "b#3", 10, 2500, true},
      ContactVerify{"frank", "ab:cd:ef:01"},
      BbsDelete{"reply", -1},
      AttachRecords{},
      EventsSnapshot{},
      Claim{"build-lock", 60, false},
      Claims{},
      CohortLobbyJoin{77},
      QuietPolicyGet{},
      QuietPolicySet{"dm", "contacts"},
      InboxMark{"tosk-mcp", "@bob", 58},
  };
}

TEST(Cmd, EveryCommandSitsAtItsIndexAndRoundTrips) {
  const auto cmds = every_command();
  // Fails first when Cmd and this list disagree on how many kinds exist, before any per-index
  // check could mislead.
  ASSERT_EQ(cmds.size(), cmd_count);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const Cmd& c = cmds[i];
    EXPECT_EQ(c.index(), i);
    EXPECT_EQ(c.name(), cmd_names[i]);
    const Bytes b = encode(c);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0], i) << c.name();  // every index fits one byte
    auto back = decode<Cmd>(b);
    ASSERT_TRUE(back) << c.name();
    EXPECT_EQ(*back, c) << c.name();
    // Every strict prefix is a truncated command.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // Every cut from 0 to size-1 bytes must fail as unexpected_end, so no strict prefix of an
      // encoding decodes on its own; for Whois{"bob"}, which is 08 03 62 6f 62, cuts of 0 to 4
      // bytes all run out of input.
      EXPECT_EQ(decode<Cmd>(ByteView(b).first(n)), std::unexpected(DecodeErrc::unexpected_end))
          << c.name() << " cut at " << n;
    }
  }
}

TEST(Cmd, NamesAreUniqueSnakeCase) {
  std::set<std::string_view> seen;
  for (auto n : cmd_names) {
    EXPECT_TRUE(seen.insert(n).second) << n;
    for (char c : n) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << n;
  }
  // Spot checks tie three names to fixed indices: 0, 29 for Quiet and 55 for QuietPolicySet.
  EXPECT_EQ(cmd_names[0], "subscribe");
  EXPECT_EQ(cmd_names[29], "quiet");
  EXPECT_EQ(cmd_names[55], "quiet_policy_set");
}

TEST(Cmd, UnitCommandsAreTheirIndexByteAlone) {
  // The 20 indices of commands with no fields; any other command is longer than one byte even at
  // defaults, as PrefsSet{} shows with its four absent-option bytes.
  const std::set<std::size_t> units{0, 1, 2, 3, 4, 5, 7, 19, 23, 24, 26, 27, 33, 35, 40, 43, 49, 50, 52, 54};
  const auto cmds = every_command();
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const Bytes b = encode(cmds[i]);
    EXPECT_EQ(b.size() == 1, units.contains(i)) << cmds[i].name();
  }
}

TEST(Cmd, ExactBytes) {
  struct Case {
    Cmd cmd;
    std::string_view hex;
  };
  // Spaces only separate fields for reading. Signed fields use zigzag: BbsThread{5} writes 0a (5
  // becomes 10) and CohortLobbyJoin{-2} writes 03. BbsList's first field is plain, so 20 is 14,
  // while its second, -1, is 01. Claim's 100000 is the unsigned varint a0 8d 06.
  const std::vector<Case> cases = {
      {Status{}, "02"},
      {QuietPolicyGet{}, "36"},
      {Inbox{}, "1b"},
      {ContactsList{}, "21"},
      {FileList{}, "23"},
      {RoomList{}, "13"},
      {QuietPolicySet{"dm", "off"}, "3702646d036f6666"},
      {Whois{"abc"}, "0803616263"},
      {PrefsSet{}, "1e00000000"},
      {PrefsSet{ConfigPatch{"s", std::nullopt, true, false}}, "1e010173 00 0101 0100"},
      {Send{"hi", std::nullopt}, "1902686900"},
      {Send{"hi", Target::room("r1")}, "1902686901010272 31"},
      {Focus{Target::peer("bob")}, "1c0003626f62"},
      {Quiet{std::nullopt}, "1d00"},
      {Quiet{false}, "1d0100"},
      {Recv{}, "2e00000000000000"},
      {InboxAck{std::nullopt, 300}, "2d00ac02"},
      {InboxList{}, "290000000000"},
      // convo first, consumer last
      {InboxList{"a", true, 7, 9, "z"}, "29010161010701090101 7a"},
      // max before wait_ms
      {Recv{std::nullopt, std::nullopt, RecvFilter::for_me, std::nullopt, 1, 2, true}, "2e0000010001 0201"},
      // agent_label, client, version
      {Hello{"a", "tosk", "1"}, "2a010161 04746f736b 0131"},
      {Hello{std::nullopt, "c", "v"}, "2a00016301 76"},
      {BbsThread{5}, "0e0a"},
      {LobbyJoin{12}, "1618"},
      {BbsList{20, std::nullopt}, "0a011400"},
      {BbsList{std::nullopt, -1}, "0a000101"},
      {Claim{"ab", std::nullopt, true}, "3302616200 01"},
      {Claim{"ab", 100000, false}, "33026162 01a08d06 00"},
      {Attach{true}, "2701"},
      {PolicyDecide{"t", false}, "2c017400"},
      {CohortLobbyJoin{-2}, "3503"},
  };
  // Each case is checked both ways: encoding must produce exactly these bytes, and decoding them
  // must give back an equal command.
  for (const auto& c : cases) {
    std::string want(c.hex);
    std::erase(want, ' ');
    EXPECT_EQ(hex::encode(encode(c.cmd)), want) << c.cmd.name();
    EXPECT_EQ(decode<Cmd>(from_hex(want)), c.cmd) << c.cmd.name();
  }
}

TEST(Cmd, DecodeRefusals) {
  struct Case {
    std::string_view hex;
    DecodeErrc want;
  };
  // The index is read as a 32-bit varint, so ffffffff1f is bad_varint rather than an unknown
  // index: four bytes carry 28 bits and the fifth may add only four, up to 0f. Target has two
  // kinds and RecvFilter four, so index 2 and index 4 are invalid.
  const std::initializer_list<Case> cases = {
      {"", DecodeErrc::unexpected_end},
      {"39", DecodeErrc::invalid_value},         // index 57
      {"ff01", DecodeErrc::invalid_value},       // index 255
      {"ffffffff1f", DecodeErrc::bad_varint},    // wider than 32 bits
      {"2702", DecodeErrc::bad_bool},            // attach take = 2
      {"2c017402", DecodeErrc::bad_bool},        // policy_decide allow = 2
      {"3302616200 02", DecodeErrc::bad_bool},   // claim release = 2
      {"1d02", DecodeErrc::bad_option},          // quiet on tag 2
      {"190268690201", DecodeErrc::bad_option},  // send target tag 2
      {"1c020162", DecodeErrc::invalid_value},   // Target index 2
      {"2e0000040000000000", DecodeErrc::invalid_value},  // RecvFilter index 4
      {"0802c328", DecodeErrc::bad_utf8},        // whois nick not UTF-8
      {"0805616263", DecodeErrc::unexpected_end},  // text longer than the input
      {"0e", DecodeErrc::unexpected_end},
      {"0effffffffffffffffffff01", DecodeErrc::bad_varint},  // i64 too long
  };
  for (const auto& c : cases) {
    std::string h(c.hex);
    std::erase(h, ' ');
    EXPECT_EQ(decode<Cmd>(from_hex(h)), std::unexpected(c.want)) << h;
  }
}

TEST(Cmd, IndexMayUseANonMinimalVarintAndTrailingBytesAreLeft) {
  // 80 00 is a two-byte form of 0 and still decodes as index 0.
  EXPECT_EQ(decode<Cmd>(from_hex("8000")), Cmd(Subscribe{}));
  // Decoding stops after Status's lone index byte; the trailing ff ff causes no error.
  EXPECT_EQ(decode<Cmd>(from_hex("02ffff")), Cmd(Status{}));
}

TEST(Cmd, ConnectionBoundCommands) {
  for (const auto& c : every_command()) {
    // Only these five kinds may report connection_bound.
    const bool want = c.name() == "subscribe" || c.name() == "attach" || c.name() == "detach" ||
                      c.name() == "hello" || c.name() == "attach_records";
    EXPECT_EQ(c.connection_bound(), want) << c.name();
  }
}

TEST(Target, Accessors) {
  const Target p = Target::peer("bob");
  const Target r = Target::room("rdz_x");
  EXPECT_TRUE(p.is_peer());
  EXPECT_FALSE(r.is_peer());
  EXPECT_EQ(p.text(), "bob");
  EXPECT_EQ(r.text(), "rdz_x");
  // Peer and room with the same text compare unequal, so the kind is part of equality.
  EXPECT_NE(p, Target::room("bob"));
}

TEST(ConfigPatch, Empty) {
  EXPECT_TRUE(ConfigPatch{}.empty());
  // A present false counts as a change; only a patch with all four fields absent is empty.
  EXPECT_FALSE((ConfigPatch{std::nullopt, std::nullopt, false, std::nullopt}.empty()));
}

}  // namespace
}  // namespace tosk_protocol::cmd
