/*
 * Handles session, identity and status commands for the daemon's clients. Status and Snapshot
 * share helpers for sign-in state, focus, room list and fingerprint. Snapshot and EventsSnapshot
 * gather the backlog and trim it to ipc::listing_budget so the answer fits in one frame. Login
 * validates, persists, marks sign-in in progress and enqueues Identify, while Logout clears the
 * identity and ends the relay session. Whois is the only relay round trip here, bounded by
 * whois_limit, and the stream commands answer fixed values.
 */
#include "tosk_daemon/handlers/session.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <fmt/format.h>

#include "tosk_config/credentials.h"
#include "tosk_daemon/handlers/contacts.h"
#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_platform/validate.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/records_status.h"
#include "tosk_protocol/signaling/client.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::handlers {

namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using tosk_protocol::Nick;
using tosk_protocol::signaling::ClientMsg;
namespace client = tosk_protocol::signaling::client;

// How long whois waits for the relay.
constexpr std::chrono::seconds whois_limit{10};

namespace {

cmd::CmdErr bad_nick(std::string_view text, tosk_protocol::NickError e) {
  return cmd::CmdErr("bad_nick", fmt::format("`{}` is not a valid nick: {}", text, tosk_protocol::display(e)));
}

// What status and snapshot both report about signing in.
struct SignIn {
  // True only for the Authenticated status; in-progress and failed both leave it false.
  bool authenticated = false;
  // Set only from a Failed status's reason; other statuses leave it empty.
  std::optional<std::string> error;
};

SignIn sign_in_state(const state::DaemonState& st) {
  const auto status = st.auth.status();
  SignIn out;
  out.authenticated = std::holds_alternative<state::types::auth_status::Authenticated>(status);
  if (const auto* failed = std::get_if<state::types::auth_status::Failed>(&status)) out.error = failed->reason;
  return out;
}

// The focus as clients see it, copied under its lock.
rt::Task<std::optional<tosk_protocol::FocusTarget>> focus_target(StatePtr st) {
  auto focus = co_await st->focus.get();
  if (!focus) co_return std::nullopt;
  co_return focus->to_record();
}

// The rooms of status and snapshot: registry order, no numbered rooms.
std::vector<tosk_protocol::RoomListItem> known_rooms(const state::DaemonState& st) {
  return tosk_protocol::status_rooms(st.rooms.room_list());
}

// Short fingerprint of our own peer key, the same one Whoami and Snapshot report.
std::string own_fingerprint(const state::DaemonState& st) {
  return tosk_protocol::short_fingerprint(st.our_peer_key());
}

}  // namespace

// Flattens every key's records and orders them by ts, then seq: (ts 4), (ts 5, seq 2), (ts 5, seq
// 9). The stable sort keeps snapshot order for equal pairs.
std::vector<EventRecord> merged_backlog(const state::DaemonState& st) {
  std::vector<EventRecord> all;
  for (auto& [key, records] : st.backlog.snapshot()) {
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  std::stable_sort(all.begin(), all.end(), [](const EventRecord& a, const EventRecord& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    return a.seq < b.seq;
  });
  return all;
}

// Answers true without changing any state in this handler.
rt::Task<Outcome> handle(StatePtr, c::Subscribe) { co_return CmdResponse(resp::Subscribed{true}); }

rt::Task<Outcome> handle(StatePtr st, c::Shutdown) {
  // The shutdown is triggered before the answer is returned, and the answer is still sent.
  st->shutdown.trigger();
  co_return CmdResponse(resp::ShuttingDown{true});
}

rt::Task<Outcome> handle(StatePtr st, c::Status) {
  tosk_protocol::StatusResponse out;
  out.nick = st->nick_or_anon();
  out.focus = co_await focus_target(st);
  out.rooms = known_rooms(*st);
  out.relay = std::string(state::relay_state_name(co_await st->relay_state.get()));
  auto signed_in = sign_in_state(*st);
  out.authenticated = signed_in.authenticated;
  out.auth_error = std::move(signed_in.error);
  out.flux = st->flux();
  // What the daemon enforces, read at its start: the file may have changed since.
  out.policy_notice = st->policy.notice();
  co_return CmdResponse(resp::Status{std::move(out)});
}

rt::Task<Outcome> handle(StatePtr st, c::Whoami) {
  co_return CmdResponse(resp::Whoami{st->nick_or_anon(), own_fingerprint(*st), st->flux()});
}

rt::Task<Outcome> handle(StatePtr st, c::IdCard) {
  co_return CmdResponse(resp::IdCard{st->nick_or_anon(), st->our_peer_key().to_hex()});
}

rt::Task<Outcome> handle(StatePtr st, c::Snapshot) {
  tosk_protocol::SnapshotResponse out;
  out.rooms = known_rooms(*st);
  out.contacts = ui::contact_nicks(*st);
  // A conversation's delivery confirmations stand among its lines, in the
  // order they came.
  auto past = st->backlog.snapshot();
  // Sorts by ts alone; being stable, backlog records stay ahead of confirmations that share their
  // ts, since confirmations are appended after them.
  const auto by_time = [](const EventRecord& a, const EventRecord& b) { return a.ts < b.ts; };
  for (auto& [key, confirmed] : st->deliveries.snapshot()) {
    // A key with confirmations but no backlog gets a new entry here.
    auto& records = past[key];
    records.insert(records.end(), std::make_move_iterator(confirmed.begin()), std::make_move_iterator(confirmed.end()));
    std::stable_sort(records.begin(), records.end(), by_time);
  }
  for (auto& [key, records] : past) {
    auto& events = out.recent[key];
    events.reserve(records.size());
    for (auto& r : records) events.push_back(std::move(r.event));
  }
  // Long texts from peers must not make the snapshot unanswerable: each
  // conversation keeps its newest events while the frame has room.
  std::size_t frame_room = ipc::listing_budget;
  // One frame_room serves every conversation in turn, in the map's iteration order.
  for (auto& [key, events] : out.recent) {
    if (const auto dropped = ipc::keep_newest_fitting(events, frame_room); dropped > 0) {
      events.insert(events.begin(), ipc::trimmed_notice(dropped));
    }
  }
  out.nick = st->nick_or_anon();
  out.fingerprint = own_fingerprint(*st);
  out.focus = co_await focus_target(st);
  auto signed_in = sign_in_state(*st);
  out.authenticated = signed_in.authenticated;
  out.auth_error = std::move(signed_in.error);
  out.flux = st->flux();
  co_return CmdResponse(resp::Snapshot{std::move(out)});
}

rt::Task<Outcome> handle(StatePtr st, c::Login login) {
  // Checked by the local rules and then by Nick::try_new; either failure returns bad_nick before
  // anything is saved.
  auto nick = tosk_platform::validate::validate_local_nick(login.nick);
  if (!nick) co_return std::unexpected(cmd::CmdErr("bad_nick", nick.error().innermost()));
  // The nick names folders on disk later, so it must pass the full rules.
  auto checked = Nick::try_new(*nick);
  if (!checked) co_return std::unexpected(bad_nick(*nick, checked.error()));
  if (login.token.empty()) {
    co_return std::unexpected(cmd::CmdErr("no_token", "relay token required — run `tosk login`"));
  }
  // Kept, a longer one would not be read back at the next start.
  if (login.token.size() > tosk_config::credentials::max_token) {
    co_return std::unexpected(cmd::CmdErr(
        "bad_token", fmt::format("a relay token is at most {} bytes — paste the key `tosk login` shows",
                                 tosk_config::credentials::max_token)));
  }
  // Saved before any status change, so a failed save leaves the auth status and relay untouched.
  if (auto saved = st->sign_in(*nick, login.token); !saved) {
    co_return std::unexpected(
        cmd::CmdErr("persist_failed", fmt::format("could not save identity: {}", saved.error().message())));
  }
  // Marked in progress before Identify is enqueued, so the status already shows the attempt when
  // the relay answers.
  st->set_auth_status(state::types::auth_status::InProgress{});
  st->auth.note_identify_sent();
  // The answer only says the identify is queued; the relay's verdict comes
  // later as a sign-in event.
  ClientMsg identify(client::Identify{std::move(login.token)});
  (void)co_await st->enqueue(std::move(identify));
  // The answer names the nick normalised by Nick::try_new.
  co_return CmdResponse(resp::Login{true, checked->str()});
}

// The relay is asked with the normalised nick, but the answer echoes it as typed; a missing peer
// key leaves peer_key unset, and every device key is converted to hex.
rt::Task<Outcome> handle(StatePtr st, c::Whois whois) {
  auto nick = Nick::try_new(whois.nick);
  if (!nick) co_return std::unexpected(bad_nick(whois.nick, nick.error()));
  ClientMsg ask(client::Whois{nick->str()});
  std::string label = "Whois";
  auto found = co_await st->roundtrip<state::types::WhoisOpReply>(std::move(ask), whois_limit, std::move(label));
  if (!found) co_return std::unexpected(std::move(found.error()));
  resp::Whois out;
  out.nick = std::move(whois.nick);
  out.online = found->online;
  out.last_seen = found->last_seen;
  if (found->peer_key) out.peer_key = found->peer_key->to_hex();
  for (const auto& key : found->device_keys) out.device_keys.push_back(key.to_hex());
  co_return CmdResponse(std::move(out));
}

rt::Task<Outcome> handle(StatePtr st, c::Logout) {
  // A failed clear returns at once, leaving the status and relay session as they were.
  if (auto done = st->sign_out(); !done) {
    co_return std::unexpected(
        cmd::CmdErr("persist_failed", fmt::format("could not clear identity: {}", done.error().message())));
  }
  // Failed with signed_out_reason makes later Status and Snapshot report unauthenticated with that
  // reason.
  st->set_auth_status(state::types::auth_status::Failed{std::string(state::auth::signed_out_reason)});
  // The relay still knows this link as the old user: end it, so the link
  // dials again without a sign-in.
  st->relay_session.end_now();
  co_return CmdResponse(resp::Logout{true});
}

// Away from a socket connection the stream commands have nothing to act on.
rt::Task<Outcome> handle(StatePtr, c::Attach) {
  co_return CmdResponse(resp::AttachResult{false, false, std::nullopt});
}
rt::Task<Outcome> handle(StatePtr, c::AttachRecords) {
  co_return CmdResponse(resp::AttachResult{false, false, std::nullopt});
}
rt::Task<Outcome> handle(StatePtr, c::Detach) { co_return CmdResponse(resp::Detached{true}); }
rt::Task<Outcome> handle(StatePtr, c::Hello hello) {
  co_return CmdResponse(resp::Hello{std::move(hello.agent_label)});
}

rt::Task<Outcome> handle(StatePtr st, c::PolicyPending) {
  co_return CmdResponse(resp::PolicyPending{policy::pending::listing(st->approvals->list())});
}

// The token and the allow flag go to approvals as given, and its result is returned as is.
rt::Task<Outcome> handle(StatePtr st, c::PolicyDecide decide) {
  co_return CmdResponse(resp::PolicyDecided{st->approvals->decide(decide.token, decide.allow)});
}

// Trims the merged, time-ordered backlog and puts a notice in front of whatever is left.
rt::Task<Outcome> handle(StatePtr st, c::EventsSnapshot) {
  auto records = merged_backlog(*st);
  std::size_t frame_room = ipc::listing_budget;
  if (const auto dropped = ipc::keep_newest_fitting(records, frame_room); dropped > 0) {
    EventRecord notice;
    // The notice takes the ts of the oldest kept record so it sorts first; if every record was
    // dropped it takes the current time.
    notice.ts = records.empty() ? tosk_protocol::now_ms() : records.front().ts;
    notice.event = ipc::trimmed_notice(dropped);
    records.insert(records.begin(), std::move(notice));
  }
  co_return CmdResponse(resp::EventsSnapshot{std::move(records)});
}

}  // namespace tosk_daemon::handlers
