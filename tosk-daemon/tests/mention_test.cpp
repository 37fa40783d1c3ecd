// Mentions: the nick as a word of its own, in any letter case, in the text of
// the kinds that have one.
#include "tosk_daemon/state/mention.h"

#include <gtest/gtest.h>

namespace tosk_daemon::state::mention {
namespace {

namespace wire = tosk_protocol::wire;
namespace payloads = tosk_protocol::wire::payloads;

TEST(Mentions, WordBoundaries) {
  struct Case {
    std::string text;
    std::string nick;
    bool mention;
  } cases[] = {
      {"hi @Alice!", "alice", true},
      {"alice", "alice", true},
      {"alice is here", "alice", true},
      {"ask alice", "alice", true},
      {"ALICE?", "alice", true},
      {"hi Alice", "ALICE", true},
      {"malice", "alice", false},
      {"alice_bot", "alice", false},
      {"alice2", "alice", false},
      {"2alice", "alice", false},
      {"_alice", "alice", false},
      {"alice-bot", "alice", true},  // "-" is not a word byte
      {"malice, then alice", "alice", true},  // a later occurrence counts
      {"malice alice_bot", "alice", false},
      {"\u00e9alice\u00e9", "alice", true},  // non-ASCII bytes are not word bytes
      {"", "alice", false},
      {"alice", "", false},
      {"\u212Aate", "kate", true},   // KELVIN SIGN lower-cases to k
      {"al\u0130", "ali", true},     // capital dotted I: i and a combining dot
      {"hi bob", "alice", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentions(c.text, c.nick), c.mention) << '"' << c.text << "\" / " << c.nick;
  }
}

TEST(Mentions, SearchableTextPerKind) {
  payloads::PeerMessageData line;
  line.text = "hey alice";
  payloads::DmData dm;
  dm.text = "alice?";
  tosk_protocol::BbsThread thread;
  thread.text = "for alice";
  tosk_protocol::BbsReply reply;
  reply.text = "re alice";
  wire::ev::CohortBoardPost cpost;
  cpost.thread.text = "alice cohort";
  wire::ev::CohortBoardReply creply;
  creply.reply.text = "alice cohort reply";
  wire::ev::RoomInvite invite;
  invite.text = "alice, join";

  struct Case {
    wire::WireEvent event;
    std::optional<std::string> text;
  } cases[] = {
      {wire::WireEvent::PeerMessage{line}, "hey alice"},
      {wire::WireEvent::Dm{dm}, "alice?"},
      {wire::WireEvent::BbsPost{thread}, "for alice"},
      {wire::WireEvent::BbsReply{reply}, "re alice"},
      {cpost, "alice cohort"},
      {creply, "alice cohort reply"},
      {wire::WireEvent::System{payloads::SystemNotice{"c", "alice note"}}, "alice note"},
      {invite, "alice, join"},
      {wire::WireEvent::LobbyMemberOnline{"alice"}, std::nullopt},
      {wire::ev::FileDone{"t", "alice.txt", "/tmp/alice.txt"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = searchable_text(c.event);
    EXPECT_EQ(t ? std::optional<std::string>(std::string(*t)) : std::nullopt, c.text)
        << c.event.kind_name();
    EXPECT_EQ(event_mentions(c.event, "alice"), c.text.has_value()) << c.event.kind_name();
  }
}

}  // namespace
}  // namespace tosk_daemon::state::mention
