/*
 * Maps one parsed verb to what the daemon should be asked: a protocol command, a wait plan, or a
 * PlanError refusal. plan visits the verb variant with Planner, whose overloads either build the
 * command directly, hand off to the argument-checking helpers in plan_args.cpp, or refuse.
 * Refusals come in two kinds: Invalid when the typed arguments cannot form a command, and
 * LocalOnly for verbs that only make sense run from a shell. current_lobby is read only when lobby
 * say needs a room to send to. plan_err turns any refusal into a protocol error.
 */
#include "tosk_cli/command/plan.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "command/plan_words.h"

namespace tosk_cli::command::plan {

namespace {

namespace g = grammar;
namespace c = tosk_protocol::cmd;

Planned local_only(std::string message) {
  return std::unexpected(PlanError{PlanError::Kind::LocalOnly, std::move(message)});
}

// Shared refusal text for the verbs that run only as a CLI process.
constexpr std::string_view cli_only = "that command is CLI-only — run it in a shell";

// Empty text is refused before any send is built. Exactly one leading '@' is dropped, so "@alice"
// and "alice" both address peer alice, while "@@bob" addresses "@bob".
Planned plan_dm(const g::Dm& dm) {
  if (dm.text.empty()) {
    return invalid("no message — `tosk dm <nick> <text>` (the `tosk @nick <text>` shorthand works too)");
  }
  std::string_view nick = dm.nick;
  if (nick.starts_with('@')) nick.remove_prefix(1);
  return c::Cmd(c::Send{joined(dm.text), c::Target::peer(std::string(nick))});
}

// A bare `tosk lobby` asks for the current lobby, the same as `lobby show`.
Planned plan_lobby(const g::Lobby& lobby, const std::optional<std::string>& current_lobby) {
  if (!lobby.command) return c::Cmd(c::LobbyCurrent{});
  return std::visit(
      [&](const auto& sub) -> Planned {
        using S = std::remove_cvref_t<decltype(sub)>;
        if constexpr (std::is_same_v<S, g::lobby::Show>) {
          return c::Cmd(c::LobbyCurrent{});
        } else if constexpr (std::is_same_v<S, g::lobby::Join>) {
          return plan_lobby_join(sub.target);
        } else if constexpr (std::is_same_v<S, g::lobby::Leave>) {
          return c::Cmd(c::LobbyLeave{});
        } else {
          // Saying something needs a joined lobby; its id becomes the room target of the send, so
          // without one no command is built.
          if (!current_lobby) return invalid("no lobby joined — `tosk lobby join <thread-id>` first");
          return c::Cmd(c::Send{joined(sub.text), c::Target::room(*current_lobby)});
        }
      },
      *lobby.command);
}

// A bare `tosk room` lists rooms, like `room list`. The final branch handles the remaining
// alternative, the say form, by sending its joined words to the given room id.
Planned plan_room(const g::Room& room) {
  if (!room.command) return c::Cmd(c::RoomList{});
  return std::visit(
      [](const auto& sub) -> Planned {
        using S = std::remove_cvref_t<decltype(sub)>;
        if constexpr (std::is_same_v<S, g::room::List>) return c::Cmd(c::RoomList{});
        else if constexpr (std::is_same_v<S, g::room::Messages>) return c::Cmd(c::RoomMessages{sub.room_id});
        else if constexpr (std::is_same_v<S, g::room::Transcript>) return c::Cmd(c::RoomTranscript{sub.room_id});
        else if constexpr (std::is_same_v<S, g::room::Invite>) return c::Cmd(c::RoomNew{sub.nick});
        else if constexpr (std::is_same_v<S, g::room::Accept>) return c::Cmd(c::RoomAccept{sub.room_id});
        else if constexpr (std::is_same_v<S, g::room::Destroy>) return c::Cmd(c::RoomDestroy{sub.room_id});
        else if constexpr (std::is_same_v<S, g::room::Leave>) return c::Cmd(c::RoomLeave{sub.room_id});
        else return c::Cmd(c::Send{joined(sub.text), c::Target::room(sub.room_id)});
      },
      *room.command);
}

// Converts the wait in seconds to milliseconds in 64 bits, then caps it at the uint32 maximum. For
// example, 5 gives 5000, while 4294968 seconds gives 4294968000 and is capped to 4294967295.
WaitPlan plan_wait(const g::Wait& wait) {
  constexpr std::uint64_t max_ms = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t ms = std::uint64_t{wait.wait} * 1000;
  // The order here follows WaitPlan's fields: consumer, convo, max, the capped milliseconds, ack,
  // only.
  return WaitPlan{wait.consumer, wait.convo,  wait.max, static_cast<std::uint32_t>(ms > max_ms ? max_ms : ms),
                  wait.ack,      wait.only};
}

// Only convo, unread, limit and consumer are copied into the listing request.
c::Cmd plan_inbox(const g::Inbox& inbox) {
  c::InboxList list;
  list.convo = inbox.convo;
  list.unread_only = inbox.unread;
  list.limit = inbox.limit;
  list.consumer = inbox.consumer;
  return list;
}

// Has one overload per verb alternative and no catch-all, so std::visit fails to compile if a verb
// is added to the grammar without a matching overload here.
struct Planner {
  // Borrowed from the caller of plan; the Planner is a temporary that lives only for the visit.
  const std::optional<std::string>& current_lobby;

  Planned operator()(const g::Setup&) const { return local_only("`tosk setup` is interactive — run it in a shell"); }
  Planned operator()(const g::Run&) const {
    return local_only("`tosk run` starts the daemon itself; it is not a daemon command");
  }
  Planned operator()(const g::Dm& v) const { return plan_dm(v); }
  Planned operator()(const g::Send&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Recv&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Events&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Lobby& v) const { return plan_lobby(v, current_lobby); }
  Planned operator()(const g::Room& v) const { return plan_room(v); }
  // The board passes its optional subcommand through unchanged; a missing one is handled in
  // plan_bbs.
  Planned operator()(const g::Bbs& v) const { return plan_chat::plan_bbs(v.command); }
  Planned operator()(const g::Whois& v) const { return c::Cmd(c::Whois{v.nick}); }
  Planned operator()(const g::Claim& v) const { return plan_claim(v); }
  Planned operator()(const g::Claims&) const { return c::Cmd(c::Claims{}); }
  Planned operator()(const g::Cohorts&) const {
    return local_only("cohorts talk to the relay directly; no daemon command applies");
  }
  Planned operator()(const g::Contacts&) const { return c::Cmd(c::ContactsList{}); }
  Planned operator()(const g::Add& v) const { return c::Cmd(c::ContactAdd{v.nick, v.peer_key_hex}); }
  Planned operator()(const g::Remove& v) const { return c::Cmd(c::ContactRemove{v.nick}); }
  Planned operator()(const g::Verify& v) const { return c::Cmd(c::ContactVerify{v.nick, v.fingerprint}); }
  Planned operator()(const g::Set& v) const { return plan_set(v); }
  Planned operator()(const g::Quiet& v) const { return plan_quiet(v); }
  Planned operator()(const g::Flash&) const {
    return local_only("`tosk flash` inspects local block devices; no daemon command applies");
  }
  Planned operator()(const g::Get&) const { return local_only("`tosk get` reads local config; no daemon command applies"); }
  Planned operator()(const g::Id&) const { return local_only(std::string(cli_only)); }
  // login and logout share one refusal text through the static helper below.
  Planned operator()(const g::Login&) const { return login_refusal(); }
  Planned operator()(const g::Logout&) const { return login_refusal(); }
  Planned operator()(const g::Net&) const { return c::Cmd(c::NetDiag{}); }
  // approve and deny build the same PolicyDecide command and differ only in the decision flag:
  // true here, false for deny.
  Planned operator()(const g::Approve& v) const { return c::Cmd(c::PolicyDecide{v.token, true}); }
  Planned operator()(const g::Deny& v) const { return c::Cmd(c::PolicyDecide{v.token, false}); }
  Planned operator()(const g::Pending&) const { return c::Cmd(c::PolicyPending{}); }
  Planned operator()(const g::Wait& v) const { return plan_wait(v); }
  Planned operator()(const g::Inbox& v) const { return plan_inbox(v); }
  Planned operator()(const g::Web&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Mcp&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Status&) const { return c::Cmd(c::Status{}); }
  Planned operator()(const g::Snapshot&) const { return c::Cmd(c::Snapshot{}); }
  Planned operator()(const g::Shutdown&) const {
    return local_only("run `tosk shutdown` in a shell to stop the daemon");
  }
  Planned operator()(const g::SyncAgents&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Install&) const { return installer_refusal(); }
  Planned operator()(const g::Config&) const { return local_only("run `tosk config` in a shell to edit settings"); }
  Planned operator()(const g::Hosts&) const { return local_only(std::string(cli_only)); }
  Planned operator()(const g::Uninstall&) const { return installer_refusal(); }
  Planned operator()(const g::Update&) const { return installer_refusal(); }
  Planned operator()(const g::Completions&) const { return local_only(std::string(cli_only)); }

  // Static helpers hold refusal texts shared by several overloads, so each verb reports identical
  // wording.
  static Planned login_refusal() {
    return local_only("`tosk login` / `tosk logout` are interactive — run them in a shell");
  }
  static Planned installer_refusal() { return local_only("run installer commands from a shell, then restart tosk"); }
};

}  // namespace

// The current lobby is passed in rather than looked up, so planning stays pure and is decided by
// its arguments alone.
Planned plan(const grammar::Commands& command, const std::optional<std::string>& current_lobby) {
  return std::visit(Planner{current_lobby}, command);
}

}  // namespace tosk_cli::command::plan

namespace tosk_cli::command::exec {

// The refusal kind is dropped: both Invalid and LocalOnly become an error with the code
// "plan_refused" and the refusal's message.
tosk_protocol::Error plan_err(plan::PlanError refusal) {
  return tosk_protocol::Error("plan_refused", std::move(refusal.message));
}

}  // namespace tosk_cli::command::exec
