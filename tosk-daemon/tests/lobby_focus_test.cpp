// The lobby state and the focus: their accessors, and the pure helpers that
// turn a focus into a conversation and an event.
#include <gtest/gtest.h>

#include "state_run.h"
#include "tosk_daemon/state/focus.h"
#include "tosk_daemon/state/lobby.h"

namespace tosk_daemon::state {
namespace {

using tosk_protocol::Convo;
using tosk_protocol::Nick;
using tosk_protocol::RosterEntry;
using tosk_test::run_async;
using types::FocusTarget;
namespace convo = tosk_protocol::convo;

TEST(LobbyState, ThreadCohortAndClear) {
  // Every LobbyState call is awaited on the executor that run_async provides.
  run_async([](rt::Executor ex) -> rt::Task<void> {
    lobby::LobbyState lobby(ex);
    EXPECT_FALSE(co_await lobby.active_entry());

    std::vector<RosterEntry> roster{RosterEntry{Nick::from_stored("alice"), 5}};
    // For Room{7}, both the returned ids and the entry's id and name are the room key "#7". The
    // host is "(relay)", code, mesh_hash and last_msg_ts are empty, and members come from the
    // roster.
    auto ids = co_await lobby.set_active(Convo(convo::Room{7}), std::move(roster));
    EXPECT_EQ(ids.room_id, "#7");
    EXPECT_EQ(ids.convo_key, "#7");
    auto entry = co_await lobby.active_entry();
    EXPECT_TRUE(entry);
    if (!entry) co_return;
    EXPECT_EQ(entry->id, "#7");
    EXPECT_EQ(entry->name, "#7");
    EXPECT_EQ(entry->host, "(relay)");
    EXPECT_FALSE(entry->code);
    EXPECT_FALSE(entry->mesh_hash);
    EXPECT_FALSE(entry->last_msg_ts);
    EXPECT_EQ(entry->members.size(), 1u);
    if (entry->members.size() != 1) co_return;
    EXPECT_EQ(entry->members[0].nick.str(), "alice");
    // current_thread gives the room number only while a thread (Room) lobby is active.
    // current_cohort gives the number only for a Cohort lobby.
    EXPECT_EQ(co_await lobby.current_thread(), 7);
    EXPECT_FALSE(co_await lobby.current_cohort());

    // A cohort lobby replaces the thread lobby.
    co_await lobby.set_active(Convo(convo::Cohort{3}), std::vector<RosterEntry>{});
    auto room_id = co_await lobby.active_room_id();
    EXPECT_EQ(room_id, std::optional<std::string>("c#3"));
    EXPECT_EQ(co_await lobby.current_cohort(), 3);
    EXPECT_FALSE(co_await lobby.current_thread());
    EXPECT_EQ(co_await lobby.current_convo(), Convo(convo::Cohort{3}));

    // After clear, every accessor reports no lobby.
    co_await lobby.clear();
    EXPECT_FALSE(co_await lobby.active_entry());
    EXPECT_FALSE(co_await lobby.active_room_id());
    EXPECT_FALSE(co_await lobby.current_convo());
    EXPECT_FALSE(co_await lobby.current_thread());
    EXPECT_FALSE(co_await lobby.current_cohort());
  });
}

TEST(LobbyConvo, ThreadAndCohort) {
  // A thread number n becomes a Room with key "#n", and a cohort number n becomes a Cohort with
  // key "c#n".
  EXPECT_EQ(lobby::lobby_convo(lobby::LobbyKind::thread, 12).key(), "#12");
  EXPECT_EQ(lobby::lobby_convo(lobby::LobbyKind::cohort, 3).key(), "c#3");
}

TEST(Focus, ConvoOfEachKind) {
  struct Case {
    std::optional<FocusTarget> focus;
    std::optional<Convo> convo;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {FocusTarget::room("#12"), Convo(convo::Room{12})},
      {FocusTarget::room("c#4"), Convo(convo::Cohort{4})},
      {FocusTarget::room("rdz_00ff"), Convo(convo::Rendezvous{"rdz_00ff"})},
      {FocusTarget::room(""), std::nullopt},
      {FocusTarget::room("#x"), std::nullopt},
      {FocusTarget::peer("bob"), Convo(convo::Dm{"bob"})},
  };
  // A room id is mapped by its form: "#12" gives Room 12, "c#4" gives Cohort 4, and the rdz_ id
  // gives a Rendezvous holding the same string. An empty id or "#x" gives no conversation, a peer
  // focus gives a Dm with that nick, and no focus gives none.
  for (const auto& c : cases) EXPECT_EQ(focus::convo_of(c.focus), c.convo);
}

TEST(Focus, ChangedEventSetsExactlyOneMember) {
  using tosk_protocol::wire::WireEvent;
  using Data = tosk_protocol::wire::payloads::FocusChangedData;
  // No focus gives FocusChangedData with both members empty. A room sets only the first member and
  // a peer only the second.
  EXPECT_EQ(focus::changed_event(std::nullopt), WireEvent(WireEvent::FocusChanged{Data{}}));
  EXPECT_EQ(focus::changed_event(FocusTarget::room("#1")),
            WireEvent(WireEvent::FocusChanged{Data{"#1", std::nullopt}}));
  EXPECT_EQ(focus::changed_event(FocusTarget::peer("bob")),
            WireEvent(WireEvent::FocusChanged{Data{std::nullopt, "bob"}}));
}

TEST(FocusSlot, ClearIfRoomOnlyForThatRoom) {
  run_async([](rt::Executor ex) -> rt::Task<void> {
    focus::FocusSlot slot(ex);
    EXPECT_FALSE(co_await slot.get());
    // Literals stay out of the awaited expressions (a g++ 12 coroutine bug).
    const std::string room1 = "#1", room2 = "#2", alice = "alice";
    // clear_if_room reports whether it cleared. It clears only when the focus is a room with
    // exactly that id; an empty slot, a peer of the same name or another room are all left as they
    // are.
    EXPECT_FALSE(co_await slot.clear_if_room(room1));

    co_await slot.set(FocusTarget::peer(alice));
    bool cleared = co_await slot.clear_if_room(alice);
    EXPECT_FALSE(cleared) << "a peer focus is not a room";
    co_await slot.set(FocusTarget::room(room1));
    EXPECT_FALSE(co_await slot.clear_if_room(room2));
    auto now = co_await slot.get();
    EXPECT_EQ(now, FocusTarget::room(room1));
    EXPECT_TRUE(co_await slot.clear_if_room(room1));
    EXPECT_FALSE(co_await slot.get());
  });
}

}  // namespace
}  // namespace tosk_daemon::state
