// Board, lobbies, claims and pushed relay messages end to end: two `tosk
// run` daemons signed in at the stand-in relay, driven through the client
// library.
#include <gtest/gtest.h>

#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/signaling/server.h"
#include "tosk_protocol/time.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using tosk_protocol::wire::WireEvent;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace server = tosk_protocol::signaling::server;

// A client subscribed to a daemon's live events.
struct Stream {
  // Subscribes once, at construction, so each test builds its Stream before the command whose
  // event it waits on. A failed subscribe is recorded but does not stop the test.
  explicit Stream(Daemon& d) : cl(d.client()) { EXPECT_TRUE(cl.subscribe()); }

  // The first event that satisfies `pred` within `limit`.
  std::optional<WireEvent> wait(const std::function<bool(const WireEvent&)>& pred,
                                std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole loop, so unrelated events use up the same budget instead of
    // resetting it. With a 10 s limit, after 4 s of non-matching events only 6 s remain.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto ev = cl.read_event(deadline);
      // An empty result at either level ends the wait with no event; the outer one is empty once
      // the deadline has passed.
      if (!ev || !*ev) return std::nullopt;
      // Events that do not match are dropped here, so a later wait on the same Stream will not see
      // them.
      if (pred(**ev)) return **ev;
    }
  }
  tosk_ipc::IpcClient cl;
};

// Matches only a System event whose message equals `text` exactly. The text is moved into the
// closure, so the predicate outlives the caller's argument.
auto notice_is(std::string text) {
  return [text = std::move(text)](const WireEvent& e) {
    auto* s = e.get_if<WireEvent::System>();
    return s != nullptr && s->value.msg == text;
  };
}

// Opens a fresh, unsubscribed client for each command and gives it 15 s. The result is either the
// response or an error whose message the tests search for phrases.
tosk_protocol::Result<tosk_protocol::CmdResponse> ask(Daemon& d, c::Cmd cmd) {
  auto cl = d.client();
  return cl.request_deadline(std::move(cmd), 15s);
}

// Members are built in declaration order, so the relay exists and has a ws_url before either
// daemon starts. A failed sign-in is only an EXPECT, with the daemon's stderr attached, so the
// test still runs.
struct TwoSignedIn {
  explicit TwoSignedIn(std::vector<std::string> relay_args = {})
      : relay(std::move(relay_args)), alice(relay.ws_url(), "alice"), bob(relay.ws_url(), "bob") {
    EXPECT_TRUE(alice.signed_in()) << alice.proc->err();
    EXPECT_TRUE(bob.signed_in()) << bob.proc->err();
  }
  StandIn relay;
  Daemon alice;
  Daemon bob;
};

TEST(RelayBoard, PostSubscribeListThreadAndARefusedKind) {
  TwoSignedIn w;
  auto first = ask(w.alice, c::BbsPost{"hello", "first"});
  ASSERT_TRUE(first) << first.error().message();
  // On a fresh relay the first post gets id 1, which the later BbsReply{1} and BbsThread{1} rely
  // on.
  EXPECT_EQ(*first, tosk_protocol::CmdResponse(resp::BbsPosted{1}));

  Stream bob_events(w.bob);
  auto sub = ask(w.bob, c::BbsSubscribe{});
  ASSERT_TRUE(sub) << sub.error().message();
  // The relay's answer to bob's subscription, not one of his sign-in answers:
  // events are read from the start, so first find the subscription itself.
  bool subscribed = false;
  // The flag makes an OpResult count only after bob's bbs_subscribe envelope has been seen.
  // Without it, an OpResult from his sign-in would end the wait too early.
  ASSERT_TRUE(w.relay.wait_event([&](const Json& j) {
    if (j.value("ev", "") == "envelope" && j.value("kind", "") == "bbs_subscribe" && j.value("nick", "") == "bob") {
      subscribed = true;
    }
    return subscribed && j.value("ev", "") == "sent" && j.value("kind", "") == "OpResult" &&
           j.value("nick", "") == "bob";
  }));
  // Posted only after the relay has answered the subscription, so it must be pushed to bob live.
  ASSERT_TRUE(ask(w.alice, c::BbsPost{"again", "second"}));
  auto seen = bob_events.wait([](const WireEvent& e) {
    auto* p = e.get_if<WireEvent::BbsPost>();
    return p != nullptr && p->value.subject == "again";
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->get_if<WireEvent::BbsPost>()->value.nick.str(), "alice");

  ASSERT_TRUE(ask(w.alice, c::BbsReply{1, "re", "a reply"}));
  auto list = ask(w.bob, c::BbsList{});
  ASSERT_TRUE(list);
  auto& threads = std::get<resp::BbsList>(list->value).threads;
  // Two threads: "hello" and "again". The reply joins thread 1 and does not add a thread.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].subject, "again");  // newest first
  auto view = ask(w.bob, c::BbsThread{1});
  ASSERT_TRUE(view);
  auto& v = std::get<resp::BbsThreadView>(view->value);
  ASSERT_EQ(v.replies.size(), 1u);
  EXPECT_EQ(v.replies[0].text, "a reply");

  // Refused before anything is sent: the loop below checks that no bbs_upvote envelope ever
  // reached the relay.
  auto bad = ask(w.alice, c::BbsUpvote{"post", 1});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("kind must be 'thread' or 'reply', got post"), std::string::npos);
  for (const auto& e : w.relay.envelopes()) EXPECT_NE(e.value("kind", ""), "bbs_upvote");
}

TEST(RelayLobby, JoinSayLeaveCloseAndRefusals) {
  // Gives the relay cohort 7 with both nicks, which CohortLobbyJoin{7} uses at the end of this
  // test.
  TwoSignedIn w({"--cohort", "7:alice,bob"});
  ASSERT_TRUE(ask(w.alice, c::BbsPost{"lobby", "thread one"}));
  Stream alice_events(w.alice);
  Stream bob_events(w.bob);

  auto joined = ask(w.alice, c::LobbyJoin{1});
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, tosk_protocol::CmdResponse(resp::LobbyJoined{"#1", 1, {"alice"}, true}));
  ASSERT_TRUE(ask(w.bob, c::LobbyJoin{1}));
  // Bob's join reaches alice as a System notice naming the room and him.
  EXPECT_TRUE(alice_events.wait(notice_is("#1 ← bob")));

  // The relay injects a line from carol into lobby 1, and both subscribed daemons must report it
  // in room "#1".
  ASSERT_TRUE(w.relay.control("say 1 carol hi"));
  for (Stream* s : {&alice_events, &bob_events}) {
    auto line = s->wait([](const WireEvent& e) {
      auto* m = e.get_if<WireEvent::PeerMessage>();
      return m != nullptr && m->value.text == "hi";
    });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->get_if<WireEvent::PeerMessage>()->value.room_id, "#1");
    EXPECT_EQ(line->get_if<WireEvent::PeerMessage>()->value.from, "carol");
  }

  ASSERT_TRUE(ask(w.bob, c::LobbyLeave{}));
  EXPECT_TRUE(alice_events.wait([](const WireEvent& e) {
    auto* l = e.get_if<WireEvent::PeerLeft>();
    return l != nullptr && l->value.peer == "bob" && l->value.room_id == "#1";
  }));

  // Closing the lobby retires its thread, so alice's daemon no longer counts her as in any lobby.
  ASSERT_TRUE(w.relay.control("close-lobby 1"));
  EXPECT_TRUE(alice_events.wait(notice_is("thread #1 retired — lobby closed")));
  auto current = ask(w.alice, c::LobbyCurrent{});
  ASSERT_FALSE(current);
  EXPECT_NE(current.error().message().find("not in a lobby"), std::string::npos);

  // No thread 999 was ever posted, so the refusal names the cohort room as the alternative.
  auto missing = ask(w.alice, c::LobbyJoin{999});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(
                "no lobby for thread #999 — it is not on the public board (a cohort board thread has no lobby of "
                "its own; the cohort has one standing room: `tosk lobby join cohort/<id>`)"),
            std::string::npos);

  auto cohort = ask(w.alice, c::CohortLobbyJoin{7});
  ASSERT_TRUE(cohort) << cohort.error().message();
  EXPECT_EQ(std::get<resp::CohortLobbyJoined>(cohort->value).room_id, "c#7");
}

TEST(RelayClaims, LeasesHeldByOneNick) {
  TwoSignedIn w;
  // Taken before the request and compared with now_secs() after the answer, so a grant at any
  // moment in between must expire 1800 s later. With before = 1000, expires_ts must lie in [2800,
  // now + 1800].
  const auto before = tosk_protocol::now_secs();
  auto mine = ask(w.alice, c::Claim{"build", std::nullopt, false});
  ASSERT_TRUE(mine) << mine.error().message();
  auto& granted = std::get<resp::Claim>(mine->value);
  EXPECT_TRUE(granted.granted);
  EXPECT_GE(granted.expires_ts, before + 1800);
  EXPECT_LE(granted.expires_ts, tosk_protocol::now_secs() + 1800);

  auto theirs = ask(w.bob, c::Claim{"build", std::nullopt, false});
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(std::get<resp::Claim>(theirs->value).granted);
  EXPECT_EQ(std::get<resp::Claim>(theirs->value).holder, "alice");

  // Bob asks with the last flag set while alice holds the claim, and the daemon refuses with
  // claim_not_holder.
  auto release = ask(w.bob, c::Claim{"build", std::nullopt, true});
  ASSERT_FALSE(release);
  EXPECT_NE(release.error().message().find("claim_not_holder"), std::string::npos) << release.error().message();

  auto list = ask(w.alice, c::Claims{});
  ASSERT_TRUE(list);
  auto& claims = std::get<resp::Claims>(list->value).claims;
  // Bob's refused claim and his refused call leave alice's single lease.
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].holder.str(), "alice");
}


// Builds the relay control line "push <nick> <hex>", where the hex is the encoded server message.
std::string push_of(const std::string& nick, const tosk_protocol::signaling::ServerMsg& msg) {
  return "push " + nick + " " + tosk_protocol::hex::encode(tosk_protocol::encode(msg));
}

TEST(RelayPushed, MailboxNoticesAndFlux) {
  TwoSignedIn w;
  Stream alice_events(w.alice);
  server::MailboxItem item;
  item.id = 7;
  item.from = tosk_protocol::Nick::from_stored("bob");
  item.ts = 1700000000;
  item.payload = tosk_protocol::signaling::MailboxPayload(tosk_protocol::signaling::mailbox::Plain{"hi"});
  // A mailbox item with id 7 from bob. Alice's daemon shows it as a Dm and answers with a
  // mailbox_ack carrying the same id.
  ASSERT_TRUE(w.relay.control(push_of("alice", tosk_protocol::signaling::ServerMsg(item))));
  auto dm = alice_events.wait([](const WireEvent& e) { return e.is<WireEvent::Dm>(); });
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->get_if<WireEvent::Dm>()->value.text, "hi");
  auto ack = w.relay.wait_event([](const Json& j) {
    return j.value("ev", "") == "envelope" && j.value("kind", "") == "mailbox_ack";
  });
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["fields"]["id"], 7);

  // Tells alice that her message to bob was kept at the relay; the daemon turns this into the
  // exact offline notice below.
  ASSERT_TRUE(w.relay.control(push_of(
      "alice", tosk_protocol::signaling::ServerMsg(server::RelayDmMailboxed{tosk_protocol::Nick::from_stored("bob"), 3}))));
  EXPECT_TRUE(alice_events.wait(notice_is("bob is offline — message queued at the relay, delivers when they return")));

  // The flux value arrives as the string "1234" and is read back from status as the 128-bit number
  // 1234.
  ASSERT_TRUE(w.relay.control(push_of("alice", tosk_protocol::signaling::ServerMsg(server::BbsFluxUpdate{{"1234"}}))));
  ASSERT_TRUE(alice_events.wait([](const WireEvent& e) { return e.is<WireEvent::BbsFlux>(); }));
  auto st = w.alice.status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->flux, tosk_protocol::u128(1234));

  // The stored-file push has no event to wait for. The Status request after it gives the daemon a
  // round trip before its stderr is searched for "unhandled".
  ASSERT_TRUE(w.relay.control(push_of(
      "alice", tosk_protocol::signaling::ServerMsg(server::RelayFileStored{tosk_protocol::Nick::from_stored("bob"), 1, 1}))));
  ASSERT_TRUE(ask(w.alice, c::Status{}));
  EXPECT_EQ(w.alice.proc->err().find("unhandled"), std::string::npos);
}

}  // namespace
}  // namespace tosk_test
