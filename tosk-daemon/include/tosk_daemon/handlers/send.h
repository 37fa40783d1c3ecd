// The `send` command: one line to a nick (a direct message), a private room
// or a relay lobby, and room invitations for `room_new`. A direct message is
// handed to its owner (outgoing/outgoing.h), which prefers a tunnel, goes
// through the relay only sealed per device and only when `dm_relay` allows
// it, keeps it until its recipient acknowledges it, and says what to answer.
// Every direct-message outcome is also published as a notice. Each call runs
// as its own task; the handler keeps no state between commands.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/outgoing/answers.h"
#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Send cmd);

namespace send {

using tosk_protocol::signaling::ClientMsg;
using outgoing::forged_grant_err;
using outgoing::mailbox_timeout_msg;

// A target checked against the nick rules (the nick normalised) or the
// room registry.
struct Resolved {
  bool peer = false;
  std::string text;  // the recipient's nick or the room id
};

// A direct message to a nick is refused with "contacts_damaged" while the
// contact list cannot be used (which device is a contact's verified one is
// not known meanwhile), like a room invitation below.
rt::Task<dispatch::Outcome> message(std::shared_ptr<state::DaemonState> st, std::optional<c::Target> target,
                                    std::string text);

// The focus, else the active lobby; "no_focus" without either.
rt::Task<std::expected<c::Target, cmd::CmdErr>> resolve_focus(std::shared_ptr<state::DaemonState> st);
std::expected<Resolved, cmd::CmdErr> resolve_target(const state::DaemonState& st, const c::Target& target);

// One direct message to `nick` (already normalised), written at `ts` (its
// id); publishes its notice. `wait` bounds the wait for the relay's answers
// to its first copies.
rt::Task<dispatch::Outcome> send_dm(std::shared_ptr<state::DaemonState> st, std::string nick, std::string text,
                                    tosk_protocol::TimestampMs ts,
                                    std::chrono::steady_clock::duration wait = outgoing::relay_answer_wait);

// A room invitation: sealed through the relay when `dm_relay` allows it
// (a peer acknowledges no invitation over a tunnel), else over an
// established tunnel. No notice.
rt::Task<dispatch::Outcome> send_invite(std::shared_ptr<state::DaemonState> st, std::string nick,
                                        tosk_protocol::RendezvousHash hash);
rt::Task<dispatch::Outcome> relay_invite(std::shared_ptr<state::DaemonState> st, std::string nick,
                                         tosk_protocol::RendezvousHash hash,
                                         std::chrono::steady_clock::duration wait = outgoing::relay_answer_wait);

// A thread lobby ("#N") or cohort lobby ("c#N") line; none for other rooms.
std::optional<ClientMsg> lobby_say_msg(const tosk_protocol::Convo& convo, std::string text);
// Publishes the notice of a direct message's outcome; none for one
// delivered over a tunnel, which its acknowledgement told of.
void emit_dm_out(state::DaemonState& st, const std::string& nick, const dispatch::Outcome& result);

}  // namespace send
}  // namespace tosk_daemon::handlers
