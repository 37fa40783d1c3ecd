/*
 * Joins and leaves lobbies for board threads and cohorts, and reports the current one. A join
 * queues a request for the relay, then polls the shared daemon state (relay connection, current
 * lobby conversation, last lobby error) until the lobby shows as joined, a relay error arrives, or
 * the wait runs out. A lobby already joined is answered at once with nothing sent. start_join must
 * run before await_joined: it clears any older error and returns the start time that tells this
 * join's refusal from earlier ones. Leaving queues a leave message, then clears the local lobby
 * state, the room's backlog and focus, and republishes the current lobby.
 */
#include "tosk_daemon/handlers/lobby.h"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {

namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::CmdResponse;
using tosk_protocol::signaling::ClientMsg;
using StatePtr = std::shared_ptr<state::DaemonState>;

namespace {

using tosk_protocol::Convo;
using state::lobby::LobbyKind;
using LobbyClock = std::chrono::steady_clock;

// With a wait limit of 1s, the loop below checks about fifty times before it times out.
constexpr auto lobby_poll_every = std::chrono::milliseconds(20);

// What waiting on a join ends in: joined, no answer by the deadline, or refused with the relay's
// reason text.
struct Joined {};
struct JoinTimedOut {};
struct JoinRefused {
  std::string reason;
};
using JoinWait = std::variant<Joined, JoinTimedOut, JoinRefused>;

// Polls the state until the relay's answer shows. Each check takes one lock
// and lets it go before the next.
rt::Task<JoinWait> await_joined(StatePtr st, Convo target, LobbyClock::time_point start, LobbyClock::duration limit) {
  // The deadline counts from this call, not from `start`, so time spent queueing the request does
  // not shorten the wait.
  const auto deadline = LobbyClock::now() + limit;
  for (;;) {
    // The current lobby counts as joined only while the relay is connected.
    const bool connected = co_await st->relay_connected();
    if (connected) {
      const auto active = co_await st->lobby.current_convo();
      if (active == target) co_return Joined{};
    }
    const auto err = co_await st->lobby_error.get();
    // An error stamped before `start` belongs to an earlier join and does not refuse this one.
    if (err && err->at >= start) co_return JoinRefused{err->message};
    // The error is checked before the deadline, so a refusal seen on the last pass still reports
    // as refused rather than timed out.
    if (LobbyClock::now() >= deadline) co_return JoinTimedOut{};
    (void)co_await rt::sleep_for(lobby_poll_every);
  }
}

// The key is "#" plus the thread id, e.g. "#7" for thread 7, with the active lobby entry's
// members.
rt::Task<dispatch::Outcome> thread_joined(StatePtr st, std::int64_t t) {
  auto members = co_await lobby::active_member_nicks(st);
  resp::LobbyJoined out{fmt::format("#{}", t), t, std::move(members), true};
  co_return CmdResponse(std::move(out));
}

// The key is "c#" plus the cohort id, e.g. "c#3" for cohort 3.
rt::Task<dispatch::Outcome> cohort_joined(StatePtr st, std::int64_t id) {
  auto members = co_await lobby::active_member_nicks(st);
  resp::CohortLobbyJoined out{fmt::format("c#{}", id), id, std::move(members), true};
  co_return CmdResponse(std::move(out));
}

// Forgets a relay error from before this join, then sends the request.
rt::Task<LobbyClock::time_point> start_join(StatePtr st, ClientMsg msg) {
  // Taken before the error slot is cleared, so an error set from here on has an `at` that passes
  // await_joined's check.
  const auto start = LobbyClock::now();
  {
    // The lock is released at the closing brace, before the message is queued.
    auto slot = co_await st->lobby_error.lock();
    *slot = std::nullopt;
  }
  (void)co_await st->enqueue(std::move(msg));
  co_return start;
}

}  // namespace

namespace lobby {

// Every refusal carries the code "lobby_join_refused"; unknown reasons are passed on as the relay
// sent them.
cmd::CmdErr lobby_refusal(std::int64_t t, std::string_view reason) {
  if (reason == "not_permitted") {
    return cmd::CmdErr("lobby_join_refused", fmt::format("not allowed to join the lobby for thread #{}", t));
  }
  if (reason == "not_found") {
    return cmd::CmdErr("lobby_join_refused",
                       fmt::format("no lobby for thread #{} — it is not on the public board (a cohort board thread "
                                   "has no lobby of its own; the cohort has one standing room: `tosk lobby join "
                                   "cohort/<id>`)",
                                   t));
  }
  return cmd::CmdErr("lobby_join_refused",
                     fmt::format("the relay refused the lobby join for thread #{}: {}", t, reason));
}

cmd::CmdErr cohort_lobby_refusal(std::int64_t id, std::string_view reason) {
  if (reason == "not_found") {
    return cmd::CmdErr("lobby_join_refused",
                       fmt::format("no lobby for cohort {} — it does not exist, or you are not a member", id));
  }
  return cmd::CmdErr("lobby_join_refused",
                     fmt::format("the relay refused the cohort lobby join for cohort {}: {}", id, reason));
}

// Empty when there is no active lobby entry.
rt::Task<std::vector<std::string>> active_member_nicks(StatePtr st) {
  std::vector<std::string> out;
  if (auto entry = co_await st->lobby.active_entry()) {
    for (const auto& m : entry->members) out.push_back(m.nick.str());
  }
  co_return out;
}

rt::Task<dispatch::Outcome> join_thread(StatePtr st, std::int64_t t, LobbyClock::duration limit) {
  const auto active = co_await st->lobby.current_thread();
  // Already in this thread's lobby: answers as joined without sending a second join.
  if (active == t) {
    auto done = co_await thread_joined(st, t);
    co_return done;
  }
  ClientMsg join(client::ThreadLobbyJoin{t});
  const auto start = co_await start_join(st, std::move(join));
  Convo target = state::lobby::lobby_convo(LobbyKind::thread, t);
  auto got = co_await await_joined(st, std::move(target), start, limit);
  if (std::holds_alternative<Joined>(got)) {
    auto done = co_await thread_joined(st, t);
    co_return done;
  }
  if (auto* refused = std::get_if<JoinRefused>(&got)) co_return std::unexpected(lobby_refusal(t, refused->reason));
  // On timeout the request stays sent, so the answer is an accepted join, not an error.
  co_return CmdResponse(resp::LobbyJoinAccepted{true, t});
}

rt::Task<dispatch::Outcome> join_cohort(StatePtr st, std::int64_t id, LobbyClock::duration limit) {
  const Convo target = state::lobby::lobby_convo(LobbyKind::cohort, id);
  // Compares the whole conversation, so a thread lobby with the same number does not count as this
  // cohort's.
  const auto active = co_await st->lobby.current_convo();
  if (active == target) {
    auto done = co_await cohort_joined(st, id);
    co_return done;
  }
  ClientMsg join(client::CohortLobbyJoin{id});
  const auto start = co_await start_join(st, std::move(join));
  auto got = co_await await_joined(st, target, start, limit);
  if (std::holds_alternative<Joined>(got)) {
    auto done = co_await cohort_joined(st, id);
    co_return done;
  }
  if (auto* refused = std::get_if<JoinRefused>(&got)) {
    co_return std::unexpected(cohort_lobby_refusal(id, refused->reason));
  }
  co_return CmdResponse(resp::CohortLobbyJoinAccepted{true, id});
}

}  // namespace lobby

rt::Task<dispatch::Outcome> handle(StatePtr st, c::LobbyJoin cmd) {
  return lobby::join_thread(std::move(st), cmd.thread_id, lobby_join_wait);
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::CohortLobbyJoin cmd) {
  return lobby::join_cohort(std::move(st), cmd.cohort_id, lobby_join_wait);
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::LobbyLeave) {
  const auto convo = co_await st->lobby.current_convo();
  const auto* thread = convo ? convo->get_if<tosk_protocol::convo::Room>() : nullptr;
  const auto* cohort = convo ? convo->get_if<tosk_protocol::convo::Cohort>() : nullptr;
  // No conversation, or one that is neither a room nor a cohort, is not a lobby this command can
  // leave.
  if (thread == nullptr && cohort == nullptr) co_return std::unexpected(cmd::CmdErr("not_in_lobby", "not in a lobby"));
  const std::int64_t id = thread ? thread->value : cohort->value;
  const std::string key = convo->key();
  if (thread) {
    ClientMsg leave(client::ThreadLobbyLeave{});
    (void)co_await st->enqueue(std::move(leave));
  } else {
    ClientMsg leave(client::CohortLobbyLeave{});
    (void)co_await st->enqueue(std::move(leave));
  }
  // Local state is cleared once the leave is queued, without waiting for the relay.
  co_await st->lobby.clear();
  st->backlog.clear(key);
  // Only a thread lobby publishes a reset event; leaving a cohort lobby does not.
  if (thread) st->publish_own(tosk_protocol::wire::WireEvent(tosk_protocol::wire::WireEvent::LobbyReset{{id}}));
  co_await st->publish_current_lobby();
  // A copy, because `key` is still needed below and the call takes its argument moved.
  std::string focus_key = key;
  co_await st->clear_focus_if_room(std::move(focus_key));
  co_return CmdResponse(resp::LobbyLeft{id});
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::LobbyCurrent) {
  const auto convo = co_await st->lobby.current_convo();
  if (!convo) {
    co_return std::unexpected(cmd::CmdErr(
        "not_in_lobby", "not in a lobby — `tosk lobby join <thread-id>` or `tosk lobby join cohort/<id>`"));
  }
  const auto* thread = convo->get_if<tosk_protocol::convo::Room>();
  const auto* cohort = convo->get_if<tosk_protocol::convo::Cohort>();
  if (thread == nullptr && cohort == nullptr) co_return std::unexpected(cmd::CmdErr("not_in_lobby", "not in a lobby"));
  tosk_protocol::LobbyCurrentResponse out;
  // For a cohort, the thread_id field carries the cohort id.
  out.thread_id = thread ? thread->value : cohort->value;
  out.room_id = convo->key();
  if (auto entry = co_await st->lobby.active_entry()) {
    for (const auto& m : entry->members) out.members.push_back(tosk_protocol::LobbyMember{m.nick.str()});
  }
  // `recent` holds the backlog's events for this room key, in the order for_key returns them.
  for (auto& rec : st->backlog.for_key(out.room_id)) out.recent.push_back(std::move(rec.event));
  co_return CmdResponse(resp::LobbyCurrent{std::move(out)});
}

}  // namespace tosk_daemon::handlers
