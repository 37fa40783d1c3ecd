/*
 * Exercises RoomDag, a graph of signed events for one room. Its insert checks each event's
 * signature, room, parent count, genesis uniqueness and sender membership against the given roster
 * and existing bindings. The outcome is Accepted, Pending until the parents arrive, Duplicate, or
 * Rejected with a reason. Accepted events move the heads, update member bindings and change the
 * root hash, which linearize, missing_closure and unknown_heads read back for ordering and sync.
 * The fixture begins each test with alice's genesis accepted, and the convergence test shows that
 * any arrival order of the same events gives identical heads, root hash and order.
 */
#include "tosk_mesh/room/room_dag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "room_test_util.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/log.h"

namespace tosk_mesh::dag {
namespace {

using tosk_protocol::RoomEvent;
using tosk_test::Member;
namespace rk = tosk_protocol::room_event_kind;

// A function-local static lets the capture-free sink lambda in the logging test append to it. The
// vector outlives every test, so that test clears it first.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Members are declared before dag, and dag is initialised from room, so all of them exist before
// SetUp inserts the genesis.
struct RoomDagTest : ::testing::Test {
  const tosk_protocol::RendezvousHash room = tosk_test::room_key(0x11);
  const Member alice = Member::make(1, "alice");
  const Member bob = Member::make(2, "bob");
  const Member carol = Member::make(3, "carol");
  RoomDag dag{room};
  EventId genesis_id;

  void SetUp() override {
    RoomEvent g = alice.created(room);
    genesis_id = g.event_id();
    // With an empty roster the genesis must be accepted alone. ASSERT stops the test if this
    // shared starting state is not reached.
    ASSERT_EQ(dag.insert(std::move(g), {}, 0), InsertOutcome(outcome::Accepted{{genesis_id}}));
  }

  // Inserts an event that must be accepted alone; returns its id.
  EventId add(RoomEvent e, std::span<const PeerRecord> roster = {}) {
    // The id is taken before the event is moved into insert.
    const EventId id = e.event_id();
    // EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(dag.insert(std::move(e), roster, 0), InsertOutcome(outcome::Accepted{{id}}));
    return id;
  }
};

// Any outcome other than Rejected becomes a fixed string, so comparing against a reason text also
// checks the outcome kind.
std::string reject_text(const InsertOutcome& o) {
  if (const auto* r = std::get_if<outcome::Rejected>(&o)) return r->reason.display();
  return "not rejected";
}

TEST_F(RoomDagTest, RefusalsLeaveTheGraphUnchanged) {
  struct Case {
    std::string name;
    std::function<RoomEvent(RoomDagTest&)> make;
    std::vector<PeerRecord> roster;
    std::string text;
  };
  // Each case builds an event that insert must refuse, the roster passed with it, and the exact
  // reason text. The roster cases give bob's nick a key that differs from the peer key in his
  // join, and in the last of them only the earliest record for the nick is consulted.
  const std::vector<Case> cases = {
      {"bad signature",
       [](RoomDagTest& t) {
         RoomEvent e = t.alice.says(t.room, {t.genesis_id}, 5, "hi");
         // One flipped bit in the signature must fail verification.
         e.sig.bytes[7] ^= 0x01;
         return e;
       },
       {},
       "invalid event: bad signature"},
      {"text changed after signing",
       [](RoomDagTest& t) {
         RoomEvent e = t.alice.says(t.room, {t.genesis_id}, 5, "hi");
         // The signature is left intact but the signed text has changed, so verification fails
         // just as in the flipped-bit case.
         e.kind = rk::Message{"ho"};
         return e;
       },
       {},
       "invalid event: bad signature"},
      {"too many parents",
       [](RoomDagTest& t) {
         // There are seventeen distinct made-up parents, none of them in the graph. The event is
         // rejected outright rather than left pending, so the parent-count check comes before the
         // search for missing parents.
         std::vector<EventId> parents(17);
         for (std::size_t i = 0; i < parents.size(); ++i) parents[i].fill(static_cast<std::uint8_t>(i));
         return t.alice.says(t.room, parents, 5, "hi");
       },
       {},
       std::string("invalid event: ") +
           std::string(tosk_protocol::display(tosk_protocol::RejectReason::TooManyParents))},
      {"another room",
       [](RoomDagTest& t) { return t.alice.says(tosk_test::room_key(0x22), {t.genesis_id}, 5, "hi"); },
       {},
       "event for a different room"},
      {"second genesis",
       [](RoomDagTest& t) { return t.bob.created(t.room, 7); },
       {},
       "second genesis event"},
      {"second genesis with a parent",
       [](RoomDagTest& t) { return t.alice.sign(t.room, {t.genesis_id}, 7, rk::Created{t.alice.peer}); },
       {},
       "second genesis event"},
      {"joined key contradicts roster",
       [](RoomDagTest& t) { return t.bob.joined(t.room, {t.genesis_id}); },
       {{tosk_protocol::Nick::from_stored("bob"), tosk_test::peer_key(0x99), 5}},
       "membership key contradicts roster"},
      {"first roster record of the nick decides",
       [](RoomDagTest& t) { return t.bob.joined(t.room, {t.genesis_id}); },
       {{tosk_protocol::Nick::from_stored("bob"), tosk_test::peer_key(0x99), 1},
        {tosk_protocol::Nick::from_stored("bob"), tosk_test::peer_key(2), 2}},
       "membership key contradicts roster"},
      {"message without a binding",
       [](RoomDagTest& t) { return t.bob.says(t.room, {t.genesis_id}, 5, "hi"); },
       {},
       "sender has no membership ancestor"},
      {"left without a binding",
       [](RoomDagTest& t) { return t.bob.sign(t.room, {t.genesis_id}, 5, rk::Left{}); },
       {},
       "sender has no membership ancestor"},
      {"destroyed without a binding",
       [](RoomDagTest& t) { return t.bob.sign(t.room, {t.genesis_id}, 5, rk::Destroyed{}); },
       {},
       "sender has no membership ancestor"},
      {"message under a bound nick but an unbound key",
       [](RoomDagTest& t) { return t.bob.sign(t.room, {t.genesis_id}, 5, rk::Message{"hi"}, "alice"); },
       {},
       "sender has no membership ancestor"},
  };
  // For each case, heads and size are recorded first. The refused event must then leave no trace:
  // no new head, no growth, no stored copy and no entry in the pending buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto heads_before = dag.heads();
    const auto size_before = dag.size();
    RoomEvent e = c.make(*this);
    const EventId id = e.event_id();
    EXPECT_EQ(reject_text(dag.insert(std::move(e), c.roster, 0)), c.text);
    EXPECT_EQ(dag.heads(), heads_before);
    EXPECT_EQ(dag.size(), size_before);
    EXPECT_EQ(dag.get(id), nullptr);
    EXPECT_FALSE(dag.is_pending(id));
  }
}

TEST_F(RoomDagTest, JoinedPassesTheRosterRuleUnlessItsNickIsListedWithAnotherKey) {
  struct Case {
    std::string name;
    std::vector<PeerRecord> roster;
  };
  // In each of these rosters bob's nick is either absent or paired with his own key, so the join
  // must pass.
  const std::vector<Case> cases = {
      {"empty roster", {}},
      {"nick absent", {alice.record(1), carol.record(2)}},
      {"nick listed with the same key", {alice.record(1), bob.record(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph per case, because the fixture's genesis was accepted without any roster.
    RoomDag g(room);
    RoomEvent gen = alice.created(room);
    const EventId gid = gen.event_id();
    ASSERT_TRUE(std::holds_alternative<outcome::Accepted>(g.insert(std::move(gen), c.roster, 0)));
    RoomEvent j = bob.joined(room, {gid});
    const EventId jid = j.event_id();
    EXPECT_EQ(g.insert(std::move(j), c.roster, 0), InsertOutcome(outcome::Accepted{{jid}}));
    // Bindings are looked up by the signer's public key bytes and hold the joined nick plus the
    // peer key carried in the join.
    ASSERT_NE(g.member(bob.key.public_key().bytes), nullptr);
    EXPECT_EQ(*g.member(bob.key.public_key().bytes), (MemberBinding{"bob", bob.peer}));
  }
}

TEST_F(RoomDagTest, CreatedIsCheckedAgainstTheRosterToo) {
  RoomDag g(room);
  const std::vector<PeerRecord> roster = {
      {tosk_protocol::Nick::from_stored("alice"), tosk_test::peer_key(0x77), 1}};
  // The genesis is also bound against the roster. When it is refused, the graph still has no
  // genesis.
  EXPECT_EQ(reject_text(g.insert(alice.created(room), roster, 0)), "membership key contradicts roster");
  EXPECT_FALSE(g.genesis().has_value());
}

TEST_F(RoomDagTest, DuplicatesOfAcceptedAndWaitingEvents) {
  // Re-sending an accepted event reports Duplicate rather than a fresh acceptance.
  EXPECT_EQ(dag.insert(alice.created(room), {}, 0), InsertOutcome(outcome::Duplicate{}));

  EventId missing;
  missing.fill(0xab);
  RoomEvent orphan = alice.says(room, {missing}, 9, "early");
  EXPECT_EQ(dag.insert(orphan, {}, 0), InsertOutcome(outcome::Pending{{missing}}));
  // Not reported as waiting a second time.
  EXPECT_EQ(dag.insert(orphan, {}, 0), InsertOutcome(outcome::Duplicate{}));
  // The orphan is held once, not once per arrival.
  EXPECT_EQ(dag.pending_count(), 1u);
}

TEST_F(RoomDagTest, ChildBeforeParentWaitsThenBothAreAccepted) {
  RoomEvent parent = alice.says(room, {genesis_id}, 10, "parent");
  const EventId pid = parent.event_id();
  RoomEvent child = alice.says(room, {pid}, 11, "child");
  const EventId cid = child.event_id();

  // The child waits and names its missing parent. The heads stay at the genesis, because pending
  // events are not part of the graph yet.
  EXPECT_EQ(dag.insert(std::move(child), {}, 42), InsertOutcome(outcome::Pending{{pid}}));
  EXPECT_TRUE(dag.is_pending(cid));
  EXPECT_EQ(dag.heads(), std::vector<EventId>{genesis_id});
  // The pending child counts as known, while its absent parent is reported.
  EXPECT_EQ(dag.unknown_heads(std::vector<EventId>{cid, pid}), std::vector<EventId>{pid});

  // Accepting the parent releases the child in the same call. The outcome lists the parent first,
  // then what it released.
  EXPECT_EQ(dag.insert(std::move(parent), {}, 43), InsertOutcome(outcome::Accepted{{pid, cid}}));
  EXPECT_EQ(dag.heads(), std::vector<EventId>{cid});
  EXPECT_EQ(dag.pending_count(), 0u);
}

TEST_F(RoomDagTest, PendingListsOnlyTheMissingParentsInParentOrder) {
  EventId a;
  a.fill(0x01);
  EventId z;
  z.fill(0xfe);
  RoomEvent e = alice.says(room, {z, genesis_id, a}, 10, "x");
  // The genesis is already present, so it is left out, and the missing ids come back ascending
  // rather than in the order given.
  std::vector<EventId> expected{a, z};  // parents are signed ascending
  EXPECT_EQ(dag.insert(std::move(e), {}, 0), InsertOutcome(outcome::Pending{expected}));
}

TEST_F(RoomDagTest, AWaitingParentCountsAsMissing) {
  RoomEvent p = alice.says(room, {genesis_id}, 10, "p");
  const EventId pid = p.event_id();
  RoomEvent c = alice.says(room, {pid}, 11, "c");
  const EventId cid = c.event_id();
  RoomEvent gc = alice.says(room, {cid}, 12, "gc");
  const EventId gcid = gc.event_id();
  ASSERT_EQ(dag.insert(std::move(c), {}, 0), InsertOutcome(outcome::Pending{{pid}}));
  // gc's only parent, c, is itself waiting, so gc is pending on c rather than accepted.
  EXPECT_EQ(dag.insert(std::move(gc), {}, 0), InsertOutcome(outcome::Pending{{cid}}));
  // Inserting p releases the whole chain in one call, parents before children.
  EXPECT_EQ(dag.insert(std::move(p), {}, 0), InsertOutcome(outcome::Accepted{{pid, cid, gcid}}));
  EXPECT_EQ(dag.heads(), std::vector<EventId>{gcid});
}

TEST_F(RoomDagTest, FullPendingBufferRefusesOrphansButNotReadyEvents) {
  // Fills the buffer to pending_limit with orphans. Each one misses a distinct id built from the
  // low two bytes of i and carries a distinct stamp.
  for (std::size_t i = 0; i < pending_limit; ++i) {
    EventId missing;
    missing.fill(0);
    missing[0] = static_cast<std::uint8_t>(i);
    missing[1] = static_cast<std::uint8_t>(i >> 8);
    auto o = dag.insert(alice.says(room, {missing}, 100 + i, "orphan"), {}, 0);
    ASSERT_TRUE(std::holds_alternative<outcome::Pending>(o)) << i;
  }
  EXPECT_EQ(dag.pending_count(), pending_limit);

  EventId missing;
  missing.fill(0xee);
  // One orphan past the limit is rejected, and the count stays at the limit.
  EXPECT_EQ(reject_text(dag.insert(alice.says(room, {missing}, 1, "one too many"), {}, 0)),
            "pending buffer full");
  EXPECT_EQ(dag.pending_count(), pending_limit);
  // An event whose parents are all present never touches the buffer, so it is still accepted.
  add(alice.says(room, {genesis_id}, 2, "still fine"));
}

TEST_F(RoomDagTest, ReleasedMessageWithoutBindingIsDroppedSilently) {
  RoomEvent parent = alice.says(room, {genesis_id}, 10, "parent");
  const EventId pid = parent.event_id();
  RoomEvent stray = bob.says(room, {pid}, 11, "not a member");
  const EventId sid = stray.event_id();
  // Bob has no binding, but the membership check waits until the event can be released.
  ASSERT_EQ(dag.insert(std::move(stray), {}, 0), InsertOutcome(outcome::Pending{{pid}}));
  // When released, the unbound message is dropped: it is absent from the outcome, from storage and
  // from the pending buffer, and the heads move only to the parent.
  EXPECT_EQ(dag.insert(std::move(parent), {}, 0), InsertOutcome(outcome::Accepted{{pid}}));
  EXPECT_FALSE(dag.is_pending(sid));
  EXPECT_EQ(dag.get(sid), nullptr);
  EXPECT_EQ(dag.heads(), std::vector<EventId>{pid});
}

TEST_F(RoomDagTest, ReleasedJoinBindsBeforeItsSiblingMessageIsChecked) {
  RoomEvent parent = alice.says(room, {genesis_id}, 10, "parent");
  const EventId pid = parent.event_id();
  // The message is older than the join and not its descendant.
  RoomEvent msg = bob.says(room, {pid}, 11, "hello");
  const EventId mid = msg.event_id();
  RoomEvent join = bob.joined(room, {pid}, 50);
  const EventId jid = join.event_id();
  ASSERT_TRUE(std::holds_alternative<outcome::Pending>(dag.insert(std::move(msg), {}, 0)));
  ASSERT_TRUE(std::holds_alternative<outcome::Pending>(dag.insert(std::move(join), {}, 0)));
  // Both events wait on the same parent. The join is released ahead of the message despite its
  // later stamp, so bob is already bound when the message is checked.
  EXPECT_EQ(dag.insert(std::move(parent), {}, 0), InsertOutcome(outcome::Accepted{{pid, jid, mid}}));
}

TEST_F(RoomDagTest, ReleasedEventsFaceTheRosterOfTheReleasingCall) {
  RoomEvent parent = alice.says(room, {genesis_id}, 10, "parent");
  const EventId pid = parent.event_id();
  RoomEvent join = bob.joined(room, {pid});
  ASSERT_TRUE(std::holds_alternative<outcome::Pending>(dag.insert(std::move(join), {}, 0)));
  const std::vector<PeerRecord> roster = {
      {tosk_protocol::Nick::from_stored("bob"), tosk_test::peer_key(0x99), 1}};
  // The released join is checked against this call's roster, which pairs bob's nick with another
  // key. The join is dropped, and only the parent is accepted.
  EXPECT_EQ(dag.insert(std::move(parent), roster, 0), InsertOutcome(outcome::Accepted{{pid}}));
  EXPECT_EQ(dag.member(bob.key.public_key().bytes), nullptr);
}

TEST_F(RoomDagTest, ABindingNeedNotBeAnAncestor) {
  RoomEvent branch = alice.says(room, {genesis_id}, 10, "branch");
  const EventId branch_id = add(std::move(branch));
  add(bob.joined(room, {branch_id}));
  // Bob speaks on a branch that does not contain his join.
  add(bob.says(room, {genesis_id}, 12, "hi"));
}

TEST_F(RoomDagTest, AMessageUnderAnotherNickIsKeptButReadOutUnderTheBoundNick) {
  log_lines().clear();
  tosk_protocol::log::set_sink_for_tests([](std::string_view l) { log_lines().emplace_back(l); });
  const EventId jid = add(bob.joined(room, {genesis_id}));
  // These events are signed by bob but claim other nicks. The forged message and the left event
  // must still be accepted.
  RoomEvent forged = bob.sign(room, {jid}, 20, rk::Message{"I am alice"}, "alice");
  RoomEvent left = bob.sign(room, {jid}, 21, rk::Left{}, "carol");
  RoomEvent honest = bob.says(room, {jid}, 22, "plain");
  const RoomEvent* f = dag.get(add(forged));
  const RoomEvent* l = dag.get(add(left));
  const RoomEvent* h = dag.get(add(honest));
  // The sink is reset before any ASSERT below can end the test early, so later tests do not write
  // into log_lines.
  tosk_protocol::log::set_sink_for_tests(nullptr);

  ASSERT_TRUE(f && l && h);
  EXPECT_EQ(f->sender_nick, "alice");  // the signed bytes stay as sent
  EXPECT_EQ(dag.author(*f), "bob");
  EXPECT_EQ(dag.author(*l), "bob");
  EXPECT_EQ(dag.author(*h), "bob");
  EXPECT_EQ(dag.author(*dag.get(genesis_id)), "alice");
  // Only the two events whose claimed nick differs from bob's bound nick are logged; the honest
  // message adds nothing.
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_NE(log_lines()[0].find("claimed_nick=alice"), std::string::npos) << log_lines()[0];
  EXPECT_NE(log_lines()[0].find("bound_nick=bob"), std::string::npos) << log_lines()[0];
  EXPECT_NE(log_lines()[1].find("claimed_nick=carol"), std::string::npos) << log_lines()[1];
}

TEST_F(RoomDagTest, ALaterJoinRebindsTheKey) {
  add(bob.joined(room, {genesis_id}));
  // A second join by the same key, with a new nick and a new peer key, replaces the binding. Its
  // parent is the genesis, not the first join.
  RoomEvent again = bob.sign(room, {genesis_id}, 30, rk::Joined{tosk_test::peer_key(0x42)}, "bobby");
  add(std::move(again));
  EXPECT_EQ(*dag.member(bob.key.public_key().bytes),
            (MemberBinding{"bobby", tosk_test::peer_key(0x42)}));
}

TEST(RoomDagEmpty, HasNoHeadsNoOrderAndTheBareRootHash) {
  RoomDag g(tosk_test::room_key(1));
  EXPECT_TRUE(g.heads().empty());
  EXPECT_TRUE(g.linearize().empty());
  // With no heads, the root hash is BLAKE3 of the tag bytes alone.
  EXPECT_EQ(g.root_hash(), tosk_protocol::crypto::blake3(tosk_protocol::as_bytes("tosk-room-root-v1")));
  EXPECT_TRUE(g.missing_closure({}, {}).empty());
}

TEST_F(RoomDagTest, RootHashCoversTheAscendingHeads) {
  const EventId a = add(alice.says(room, {genesis_id}, 10, "a"));
  const EventId b = add(alice.says(room, {genesis_id}, 11, "b"));
  // The two heads are siblings, so both stay heads. minmax gives the ascending order that the root
  // hash input uses after the tag.
  const auto [lo, hi] = std::minmax(a, b);
  tosk_protocol::Bytes input(tosk_protocol::as_bytes("tosk-room-root-v1").begin(),
                             tosk_protocol::as_bytes("tosk-room-root-v1").end());
  input.insert(input.end(), lo.begin(), lo.end());
  input.insert(input.end(), hi.begin(), hi.end());
  EXPECT_EQ(dag.heads(), (std::vector<EventId>{lo, hi}));
  EXPECT_EQ(dag.root_hash(), tosk_protocol::crypto::blake3(input));
}

TEST_F(RoomDagTest, LinearizeBreaksTiesBySigningKeyThenId) {
  // The joins bind bob and carol before they post. Their stamp of 1 keeps them ahead of every post
  // in the order.
  add(bob.joined(room, {genesis_id}, 1));
  add(carol.joined(room, {genesis_id}, 1));
  struct Post {
    const Member* who;
    tosk_protocol::TimestampMs ts;
    std::string text;
  };
  // Equal stamps across keys, equal stamps and keys, and a smaller stamp
  // that must win over a smaller key.
  const std::vector<Post> posts = {
      {&bob, 5000, "b1"}, {&carol, 5000, "c1"}, {&alice, 5000, "a1"}, {&alice, 5000, "a2"},
      {&alice, 5000, "a3"}, {&carol, 4000, "c0"}, {&bob, 6000, "b2"},
  };
  std::vector<const RoomEvent*> mine;
  for (const auto& s : posts) mine.push_back(dag.get(add(s.who->says(room, {genesis_id}, s.ts, s.text))));

  // The expected order within a ready set is by stamp, then signing key, then event id.
  auto key = [](const RoomEvent* e) { return std::tuple(e->ts, e->sender_sign_key, e->event_id()); };
  std::vector<const RoomEvent*> roots_first = dag.linearize();
  // linearize must return every accepted event exactly once, starting with the genesis.
  ASSERT_EQ(roots_first.size(), dag.size());
  EXPECT_EQ(roots_first.front()->event_id(), genesis_id);
  // After the genesis everything is ready at once, so the order is the key order.
  std::vector<const RoomEvent*> rest(roots_first.begin() + 1, roots_first.end());
  std::vector<const RoomEvent*> sorted = rest;
  std::sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
  EXPECT_EQ(rest, sorted);
}

TEST_F(RoomDagTest, LinearizePutsParentsFirstWhateverTheStamps) {
  const EventId late = add(alice.says(room, {genesis_id}, 9000, "late parent"));
  const EventId early = add(alice.says(room, {late}, 1, "early child"));
  const EventId side = add(alice.says(room, {genesis_id}, 5000, "side"));
  std::vector<EventId> order;
  for (const RoomEvent* e : dag.linearize()) order.push_back(e->event_id());
  // "early" has stamp 1 but comes last, because its parent "late" must come first. "side" at 5000
  // still goes before "late" at 9000.
  EXPECT_EQ(order, (std::vector<EventId>{genesis_id, side, late, early}));
}

// The graph is genesis, then a then b, and genesis then c, with d having parents b and c. The
// closure is everything reachable from wanted, including wanted itself, minus everything reachable
// from have, returned in linearized order. For example, wanted {d} and have {b} removes genesis, a
// and b, which leaves c and d.
TEST_F(RoomDagTest, MissingClosure) {
  const EventId a = add(alice.says(room, {genesis_id}, 10, "a"));
  const EventId b = add(alice.says(room, {a}, 11, "b"));
  const EventId c = add(alice.says(room, {genesis_id}, 12, "c"));
  const EventId d = add(alice.says(room, {b, c}, 13, "d"));
  EventId unknown;
  unknown.fill(0x5a);
  auto ids = [](std::vector<const RoomEvent*> v) {
    std::vector<EventId> out;
    for (const auto* e : v) out.push_back(e->event_id());
    return out;
  };
  std::vector<EventId> all;
  // All events in linearized order, the expected answer when the peer has nothing.
  for (const auto* e : dag.linearize()) all.push_back(e->event_id());

  struct Case {
    std::string name;
    std::vector<EventId> wanted, have, expected;
  };
  const std::vector<Case> cases = {
      {"same list", {d}, {d}, {}},
      {"heads against nothing", dag.heads(), {}, all},
      {"peer has one branch", {d}, {b}, {c, d}},
      {"peer has the genesis", {b}, {genesis_id}, {a, b}},
      {"unknown ids count for nothing", {unknown, c}, {unknown}, {genesis_id, c}},
      {"wanted inside have", {a}, {d}, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(ids(dag.missing_closure(cs.wanted, cs.have)), cs.expected);
  }
}

TEST_F(RoomDagTest, UnknownHeadsKeepsOrderAndRepeats) {
  // After this the accepted events are the genesis and a; wid below is only pending.
  const EventId a = add(alice.says(room, {genesis_id}, 10, "a"));
  EventId missing;
  missing.fill(0x33);
  RoomEvent waiting = alice.says(room, {missing}, 11, "w");
  const EventId wid = waiting.event_id();
  ASSERT_TRUE(std::holds_alternative<outcome::Pending>(dag.insert(std::move(waiting), {}, 0)));
  EventId x;
  x.fill(0x44);
  EventId y;
  y.fill(0x01);
  // Accepted and pending ids are dropped, while unknown ids keep their input positions, duplicates
  // included.
  EXPECT_EQ(dag.unknown_heads(std::vector<EventId>{x, a, wid, y, x, genesis_id}),
            (std::vector<EventId>{x, y, x}));
}

// Members receiving the same events in any order agree on everything.
TEST(RoomDagConvergence, AnyArrivalOrderGivesTheSameGraph) {
  const auto room = tosk_test::room_key(0x5c);
  std::vector<Member> people;
  people.push_back(Member::make(1, "alice"));
  people.push_back(Member::make(2, "bob"));
  people.push_back(Member::make(3, "carol"));
  // A fixed seed makes the event set and the shuffles repeat on every run.
  std::mt19937 rng(7);
  std::vector<RoomEvent> events;
  std::vector<EventId> ids;
  events.push_back(people[0].created(room));
  ids.push_back(events.back().event_id());
  for (std::size_t i = 1; i < people.size(); ++i) {
    // Joins take stamps 101 and 102 and hang directly off the genesis.
    events.push_back(people[i].joined(room, {ids[0]}, 100 + i));
    ids.push_back(events.back().event_id());
  }
  for (int i = 0; i < 120; ++i) {
    const std::size_t author = rng() % people.size();
    // Each message follows its author's binding so no arrival order can
    // refuse it for want of one.
    std::vector<EventId> parents{ids[author]};
    const int n = 1 + static_cast<int>(rng() % 3);
    // One to three extra parents are drawn from all earlier ids, so the graph gains merges and
    // possibly repeated parents.
    for (int k = 0; k < n; ++k) parents.push_back(ids[rng() % ids.size()]);
    // Stamps fall within 1000 to 1019, so many messages tie and the key and id tie-breaks are
    // exercised.
    events.push_back(people[author].says(room, parents, 1000 + rng() % 20, "m" + std::to_string(i)));
    ids.push_back(events.back().event_id());
  }

  RoomDag reference(room);
  // Creation order puts every parent before its children, so the reference never needs the pending
  // buffer.
  for (const auto& e : events) reference.insert(e, {}, 0);
  ASSERT_EQ(reference.size(), events.size());
  std::vector<EventId> ref_order;
  for (const auto* e : reference.linearize()) ref_order.push_back(e->event_id());

  for (int trial = 0; trial < 5; ++trial) {
    std::vector<RoomEvent> shuffled = events;
    // Shuffling with the same generator gives a different order in each trial, and one that
    // repeats from run to run.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    RoomDag g(room);
    for (const auto& e : shuffled) g.insert(e, {}, 0);
    EXPECT_EQ(g.size(), events.size());
    // After the last arrival every waiting event must have been released.
    EXPECT_EQ(g.pending_count(), 0u);
    EXPECT_EQ(g.heads(), reference.heads());
    EXPECT_EQ(g.root_hash(), reference.root_hash());
    std::vector<EventId> order;
    for (const auto* e : g.linearize()) order.push_back(e->event_id());
    EXPECT_EQ(order, ref_order);
  }
}

}  // namespace
}  // namespace tosk_mesh::dag
