// The `send` command: one line to a nick (a direct message), a private room
// or a relay lobby, and room invitations for `room_new`. A direct message
// prefers a tunnel; through the relay it goes only sealed per device and only
// when `dm_relay` allows it; an offline recipient's copy goes to the relay's
// mailbox and the command waits up to 5 s for the relay to confirm it. Every
// direct-message outcome is also published as a notice. Each call runs as
// its own task; the handler keeps no state between commands.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/state/awaiting_receipt.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Send cmd);

namespace send {

using tosk_protocol::signaling::ClientMsg;

inline constexpr std::chrono::seconds mailbox_wait{5};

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

// One direct message to `nick` (already normalised); publishes its notice.
rt::Task<dispatch::Outcome> send_dm(std::shared_ptr<state::DaemonState> st, std::string nick, std::string text,
                                    std::uint64_t msg_id, tosk_protocol::peer::PeerMessage chat,
                                    std::chrono::steady_clock::duration wait = mailbox_wait);

// Queues `msgs` for an offline `nick` and waits up to `wait` after the last
// for the relay to confirm that it held one ("send_mailboxed") or that it
// took them all (delivered live after all: "send_relayed"). At the time-out
// the answer is "peer_offline" when none had been written yet (all are taken
// back), else "send_relay_unconfirmed". `dm` is the direct message the
// copies carry: its file goes once the relay has it in the mailbox, and when
// the relay pushed it live instead (or may have) it waits for its receipt.
rt::Task<dispatch::Outcome> relay_mailbox_send(std::shared_ptr<state::DaemonState> st, std::string nick,
                                               std::vector<ClientMsg> msgs,
                                               std::chrono::steady_clock::duration wait = mailbox_wait,
                                               std::optional<state::RelayedDm> dm = std::nullopt);

// A room invitation: tunnel first, then sealed through the relay when
// `dm_relay` allows it. No notice.
rt::Task<dispatch::Outcome> send_invite(std::shared_ptr<state::DaemonState> st, std::string nick,
                                        tosk_protocol::RendezvousHash hash);
rt::Task<dispatch::Outcome> relay_invite(std::shared_ptr<state::DaemonState> st, std::string nick,
                                         tosk_protocol::RendezvousHash hash,
                                         std::chrono::steady_clock::duration wait = mailbox_wait);

// One `relay_dm_to_device` per (device, envelope), in order.
std::vector<ClientMsg> fan_to_msgs(const std::string& nick,
                                   std::vector<std::pair<tosk_protocol::PeerKey, tosk_protocol::SealedDm>> envelopes);
// A thread lobby ("#N") or cohort lobby ("c#N") line; none for other rooms.
std::optional<ClientMsg> lobby_say_msg(const tosk_protocol::Convo& convo, std::string text);
// Publishes the notice of a direct message's outcome.
void emit_dm_out(state::DaemonState& st, const std::string& nick, const dispatch::Outcome& result);

// "prekey_grant_rejected"; `item` is "message" or "invite".
cmd::CmdErr forged_grant_err(const std::string& nick, std::string_view item);
std::string mailbox_timeout_msg(const std::string& nick, long seconds);

}  // namespace send
}  // namespace tosk_daemon::handlers
