// The relay message reducer's board, lobby, rendezvous, mailbox and claim
// rows: which effects, in which order, with which texts.
#include <gtest/gtest.h>

#include "react_values.h"
#include "tosk_daemon/react/server.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::react {
namespace {

using namespace effect;
using tosk_protocol::Nick;
using tosk_protocol::PeerRecord;
using tosk_protocol::RosterEntry;
using tosk_protocol::signaling::OpId;
using tosk_protocol::signaling::ServerMsg;
using tosk_protocol::wire::WireEvent;
namespace server = tosk_protocol::signaling::server;
namespace mailbox = tosk_protocol::signaling::mailbox;

using tosk_protocol::testing::key_of;
using tosk_protocol::testing::nick_of;
using tosk_test::react_values::notice_of;

// The event of a PublishRelayed or PublishInbound effect.
const WireEvent* event_of(const Effect& e) {
  // Any other kind of effect gives null, so callers must check before dereferencing.
  if (auto* p = std::get_if<fx::PublishRelayed>(&e)) return &p->event;
  if (auto* p = std::get_if<fx::PublishInbound>(&e)) return &p->event;
  return nullptr;
}

// Three members with join values 1, 2 and 3, in that order.
std::vector<RosterEntry> three() { return {{nick_of("alice"), 1}, {nick_of("bob"), 2}, {nick_of("carol"), 3}}; }

TEST(ReactRelayRows, AThreadLobbyJoinYieldsNineEffectsInOrder) {
  server::ThreadLobbyJoined m;
  m.thread_id = 7;
  m.roster = three();
  m.history = {{1, 7, nick_of("bob"), "hi", 1000}, {2, 7, nick_of("carol"), "yo", 2000}};
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(m), 0);
  // Nine effects: the join record, the roster, the notice, the reset, one online event for each of
  // the three members, and one line for each of the two history posts.
  ASSERT_EQ(fx.size(), 9u);
  EXPECT_EQ(std::get<fx::ThreadLobbyJoined>(fx[0]).thread_id, 7);
  EXPECT_EQ(std::get<fx::ThreadLobbyJoined>(fx[0]).roster, three());
  auto* roster = event_of(fx[1])->get_if<WireEvent::Roster>();
  ASSERT_NE(roster, nullptr);
  EXPECT_EQ(roster->value.room_id, "#7");
  EXPECT_FALSE(roster->value.host);
  EXPECT_FALSE(roster->value.name);
  ASSERT_EQ(roster->value.members.size(), 3u);
  EXPECT_EQ(roster->value.members[2].nick, "carol");
  EXPECT_EQ(notice_of(fx[2]), "lobby_joined: #7: thread lobby (3 here)");
  EXPECT_EQ(*event_of(fx[3]), WireEvent(WireEvent::LobbyReset{{7}}));
  // Positions 4 to 6 are the members coming online in roster order, so alice comes first.
  EXPECT_EQ(std::get<fx::PublishRelayed>(fx[4]).from, "alice");
  EXPECT_EQ(*event_of(fx[6]), WireEvent(WireEvent::LobbyMemberOnline{"carol"}));
  auto& line = std::get<fx::PublishInbound>(fx[8]);
  EXPECT_EQ(line.from, "carol");
  // History lines come with no key and are filed as plain relay traffic.
  EXPECT_FALSE(line.key);
  EXPECT_EQ(line.transport, TransportKind::relay_plain);
  auto* chat = line.event.get_if<WireEvent::PeerMessage>();
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->value.room_id, "#7");
  EXPECT_EQ(chat->value.room_label, "#7");
  EXPECT_EQ(chat->value.text, "yo");
  EXPECT_EQ(chat->value.ts, 2000);
  // Replayed history carries no message id, so there is nothing to acknowledge.
  EXPECT_EQ(chat->value.msg_id, 0u);
}

TEST(ReactRelayRows, ACohortLobbyJoinHasNoReset) {
  server::CohortLobbyJoined m;
  m.cohort_id = 4;
  m.roster = three();
  m.history = {{1, 4, nick_of("bob"), "hi", 1000}, {2, 4, nick_of("carol"), "yo", 2000}};
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(m), 0);
  // Eight effects: the thread case less its LobbyReset, with every other effect kept in the same
  // order.
  ASSERT_EQ(fx.size(), 8u);
  EXPECT_EQ(std::get<fx::CohortLobbyJoined>(fx[0]).cohort_id, 4);
  EXPECT_EQ(event_of(fx[1])->get_if<WireEvent::Roster>()->value.room_id, "c#4");
  EXPECT_EQ(notice_of(fx[2]), "lobby_joined: c#4: cohort lobby (3 here)");
  for (const auto& e : fx) {
    if (const auto* ev = event_of(e)) {
      EXPECT_FALSE(ev->is<WireEvent::LobbyReset>());
    }
  }
  // With no reset, the second history line moves up from position 8 to position 7.
  EXPECT_EQ(event_of(fx[7])->get_if<WireEvent::PeerMessage>()->value.room_id, "c#4");
}

TEST(ReactRelayRows, FluxYieldsTheSameTwoEffectsSolicitedOrNot) {
  const tosk_protocol::Flux f{"1234"};
  // A solicited result, an unsolicited result and a pushed update must all reduce the same way.
  for (ServerMsg m : {ServerMsg(server::BbsFluxResult{OpId{3}, f}), ServerMsg(server::BbsFluxResult{std::nullopt, f}),
                      ServerMsg(server::BbsFluxUpdate{f})}) {
    auto fx = tosk_test::react_values::reduce_relay(std::move(m), 0);
    ASSERT_EQ(fx.size(), 2u);
    // The decimal text "1234" is parsed into a 128-bit balance.
    EXPECT_EQ(std::get<fx::FluxBalance>(fx[0]).balance, tosk_protocol::u128(1234));
    EXPECT_EQ(*event_of(fx[1]), WireEvent(WireEvent::BbsFlux{f}));
  }
}

TEST(ReactRelayRows, APlainMailboxItemIsADmThenItsAck) {
  server::MailboxItem m;
  m.id = 7;
  m.from = nick_of("bob");
  m.ts = 1700000000;
  m.payload = tosk_protocol::signaling::MailboxPayload(mailbox::Plain{"hi"});
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(m), 0);
  ASSERT_EQ(fx.size(), 2u);
  auto& dm = std::get<fx::PublishInbound>(fx[0]);
  EXPECT_EQ(dm.from, "bob");
  auto* d = dm.event.get_if<WireEvent::Dm>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->value.from, "bob");
  EXPECT_EQ(d->value.to, "");
  EXPECT_EQ(d->value.text, "hi");
  // The mailbox timestamp is scaled by 1000: 1700000000 becomes 1700000000000.
  EXPECT_EQ(d->value.ts, 1700000000000);
  // The mailbox item's id 7 becomes the DM's message id.
  EXPECT_EQ(d->value.msg_id, 7u);
  // The item is acknowledged only after its DM has been published.
  EXPECT_EQ(std::get<fx::AckMailboxItem>(fx[1]).id, 7);

  // A sealed payload is handed off to be opened as one effect, with no acknowledgement issued
  // here.
  m.payload = tosk_protocol::signaling::MailboxPayload(mailbox::Sealed{});
  auto sealed = tosk_test::react_values::reduce_relay(ServerMsg(m), 0);
  ASSERT_EQ(sealed.size(), 1u);
  auto& s = std::get<fx::RecvSealedDm>(sealed[0]);
  EXPECT_EQ(s.mailbox_id, 7);
  // The mailbox id is used for both the mailbox and message ids.
  EXPECT_EQ(s.msg_id, 7);
  EXPECT_EQ(s.from, "bob");
}

TEST(ReactRelayRows, RepliesThatNeedAnOpIdYieldNothingWithout) {
  // Each of these is a reply to a request. With no OpId, no request can be matched, so they are
  // all dropped.
  EXPECT_TRUE(tosk_test::react_values::reduce_relay(ServerMsg(server::BbsThreads{}), 0).empty());
  EXPECT_TRUE(tosk_test::react_values::reduce_relay(ServerMsg(server::BbsThreadView{}), 0).empty());
  EXPECT_TRUE(tosk_test::react_values::reduce_relay(ServerMsg(server::RendezvousReserved{}), 0).empty());
  EXPECT_TRUE(tosk_test::react_values::reduce_relay(ServerMsg(server::ClaimResult{}), 0).empty());
  EXPECT_TRUE(tosk_test::react_values::reduce_relay(ServerMsg(server::ClaimsResult{}), 0).empty());

  // With an OpId, the same reply is delivered to the waiting request.
  auto threads = tosk_test::react_values::reduce_relay(ServerMsg(server::BbsThreads{OpId{5}, {}}), 0);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(std::get<fx::DeliverBbsThreads>(threads[0]).op_id, OpId{5});

  server::RendezvousReserved r;
  r.solicited = OpId{6};
  // A hash with every byte set to 3, so the delivered hash can be compared byte for byte.
  r.hash.bytes.fill(3);
  r.mode = tosk_protocol::ChatMode::Chat;
  auto reserved = tosk_test::react_values::reduce_relay(ServerMsg(r), 0);
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(std::get<fx::DeliverRendezvous>(reserved[0]).cap, 10);
  EXPECT_EQ(std::get<fx::DeliverRendezvous>(reserved[0]).hash, r.hash);
}

TEST(ReactRelayRows, RendezvousPeersTouchEachPeerThenSync) {
  server::RendezvousPeers empty;
  empty.solicited = OpId{9};
  // A solicited empty list still syncs, with nobody, and is then delivered to its request.
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(empty), 0);
  ASSERT_EQ(fx.size(), 2u);
  EXPECT_TRUE(std::get<fx::SyncMeshPeersFromRelay>(fx[0]).peers.empty());
  EXPECT_TRUE(std::get<fx::DeliverRendezvousPeers>(fx[1]).peers.empty());
  EXPECT_EQ(std::get<fx::DeliverRendezvousPeers>(fx[1]).op_id, OpId{9});

  server::RendezvousPeers pushed;
  pushed.peers = {PeerRecord{nick_of("bob"), key_of(2), 5}, PeerRecord{nick_of("carol"), key_of(3), 6}};
  // An unsolicited list gives one touch per peer followed by a sync, and no delivery.
  auto two = tosk_test::react_values::reduce_relay(ServerMsg(pushed), 0);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(std::get<fx::TouchRendezvousPeer>(two[0]).nick, "bob");
  EXPECT_EQ(std::get<fx::TouchRendezvousPeer>(two[1]).key, key_of(3));
  // The touched room is the message's own hash, left at its default here.
  EXPECT_EQ(std::get<fx::TouchRendezvousPeer>(two[1]).room, pushed.hash);
  EXPECT_EQ(std::get<fx::SyncMeshPeersFromRelay>(two[2]).peers, pushed.peers);

  // A roster of any length: the first sixty-four members are read.
  server::RendezvousPeers crowded;
  // Two hundred peers, each with a distinct nick and key.
  for (std::uint8_t i = 0; i < 200; ++i) crowded.peers.push_back(PeerRecord{nick_of("m" + std::to_string(i)), key_of(i), i});
  auto read = tosk_test::react_values::reduce_relay(ServerMsg(crowded), 0);
  // Only the first max_listed_members peers are touched, plus one sync carrying the same capped
  // list.
  ASSERT_EQ(read.size(), max_listed_members + 1);
  EXPECT_EQ(std::get<fx::SyncMeshPeersFromRelay>(read.back()).peers.size(), max_listed_members);
}

TEST(ReactRelayRows, NoticeTexts) {
  struct Case {
    ServerMsg msg;
    // An empty string marks a position whose effect is not a notice.
    std::vector<std::string> notices;  // in effect order
  };
  const std::vector<Case> cases = {
      {ServerMsg(server::BbsPostOk{std::nullopt, 42}), {"bbs_ok: posted #42"}},
      {ServerMsg(server::CohortLobbyClosed{7}),
       {"", "lobby_closed: cohort lobby c#7 closed (cohort deleted, or you were removed)"}},
      {ServerMsg(server::ThreadLobbyClosed{3}), {"", "lobby_closed: thread #3 retired — lobby closed", ""}},
      {ServerMsg(server::ThreadLobbyMemberAdded{1, nick_of("bob")}), {"member_joined: #1 ← bob", "", ""}},
      {ServerMsg(server::CohortLobbyMemberAdded{2, nick_of("bob")}), {"member_joined: c#2 ← bob", "", ""}},
      {ServerMsg(server::RendezvousError{tosk_protocol::ProtocolErrorCode::Full}), {"rendezvous_error: rendezvous error: full"}},
      {ServerMsg(server::LobbyError{tosk_protocol::ProtocolErrorCode::NotFound}), {"", "lobby_error: lobby error: not_found"}},
  };
  for (const auto& c : cases) {
    auto fx = tosk_test::react_values::reduce_relay(c.msg, 0);
    // On failure the message is printed as JSON to name the failing row.
    ASSERT_EQ(fx.size(), c.notices.size()) << tosk_protocol::to_json_text(c.msg);
    for (std::size_t i = 0; i < fx.size(); ++i) EXPECT_EQ(notice_of(fx[i]), c.notices[i]) << i;
  }
  // A closed thread gives its close record first, the notice second and the lobby reset third.
  auto closed = tosk_test::react_values::reduce_relay(ServerMsg(server::ThreadLobbyClosed{3}), 0);
  EXPECT_EQ(std::get<fx::ThreadLobbyClosed>(closed[0]).thread_id, 3);
  EXPECT_EQ(*event_of(closed[2]), WireEvent(WireEvent::LobbyReset{{3}}));
  auto lobby_err = tosk_test::react_values::reduce_relay(ServerMsg(server::LobbyError{tosk_protocol::ProtocolErrorCode::NotFound}), 0);
  // The error code reaches the effect as its text form.
  EXPECT_EQ(std::get<fx::NoteLobbyError>(lobby_err[0]).code, "not_found");
}

TEST(ReactRelayRows, AMemberLeavingIsPeerLeftThenOffline) {
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(server::ThreadLobbyMemberRemoved{1, nick_of("bob")}), 0);
  // Three effects: a peer-left event credited to bob, then offline, then the lobby's membership
  // record.
  ASSERT_EQ(fx.size(), 3u);
  EXPECT_EQ(std::get<fx::PublishRelayed>(fx[0]).from, "bob");
  EXPECT_EQ(*event_of(fx[0]), WireEvent(WireEvent::PeerLeft{{"#1", "bob"}}));
  EXPECT_EQ(*event_of(fx[1]), WireEvent(WireEvent::LobbyMemberOffline{"bob"}));
  const auto& gone = std::get<effect::fx::LobbyMemberChanged>(fx[2]);
  EXPECT_EQ(gone.lobby, "#1");
  EXPECT_EQ(gone.nick.str(), "bob");
  EXPECT_FALSE(gone.present);
  auto cohort = tosk_test::react_values::reduce_relay(ServerMsg(server::CohortLobbyMemberRemoved{2, nick_of("bob")}), 0);
  // Cohort lobbies are named with the "c#" prefix.
  EXPECT_EQ(*event_of(cohort[0]), WireEvent(WireEvent::PeerLeft{{"c#2", "bob"}}));
}

TEST(ReactRelayRows, BoardPushesAreInboundFromTheirAuthor) {
  tosk_protocol::BbsThread t;
  t.id = 3;
  t.nick = nick_of("alice");
  t.subject = "s";
  auto fx = tosk_test::react_values::reduce_relay(ServerMsg(server::BbsNewThread{t}), 0);
  ASSERT_EQ(fx.size(), 1u);
  // A new board thread is published as inbound from its author's nick.
  EXPECT_EQ(std::get<fx::PublishInbound>(fx[0]).from, "alice");
  EXPECT_EQ(*event_of(fx[0]), WireEvent(WireEvent::BbsPost{t}));

  // A cohort board post keeps its cohort id alongside the thread.
  auto cohort = tosk_test::react_values::reduce_relay(ServerMsg(server::CohortBoardNewThread{5, t}), 0);
  EXPECT_EQ(*event_of(cohort[0]), WireEvent(WireEvent::CohortBoardPost{5, t}));
}

TEST(ReactRelayRows, ClaimAndMailboxRowsCarryTheirFields) {
  // The fields are the OpId, claim key, granted flag, holder and expiry. A refused claim still
  // reports who holds it and until when.
  auto claim = tosk_test::react_values::reduce_relay(ServerMsg(server::ClaimResult{OpId{4}, "build", false, nick_of("alice"), 99}), 0);
  ASSERT_EQ(claim.size(), 1u);
  auto& c = std::get<fx::DeliverClaim>(claim[0]);
  EXPECT_EQ(c.key, "build");
  EXPECT_EQ(c.holder, "alice");
  EXPECT_EQ(c.expires_ts, 99);
  EXPECT_FALSE(c.granted);

  // A DM stored in the mailbox reports its recipient and mailbox id.
  auto boxed = tosk_test::react_values::reduce_relay(ServerMsg(server::RelayDmMailboxed{nick_of("bob"), 3}), 0);
  ASSERT_EQ(boxed.size(), 1u);
  EXPECT_EQ(std::get<fx::DmMailboxed>(boxed[0]).to, "bob");
  EXPECT_EQ(std::get<fx::DmMailboxed>(boxed[0]).id, 3);
}

}  // namespace
}  // namespace tosk_daemon::react
