// Direct messages on their way: the one owner of an outgoing message, from
// its send to its recipient's acknowledgement or the give-up, whatever
// carries each copy (a tunnel, the relay's live push, the relay's mailbox).
// Each message has a record in `DaemonState::outgoing` and a driver, a task
// of its own that decides every copy and finishes the message in one place,
// which removes its file among the outgoing ones. The send command waits on
// the driver for what to answer; tunnel events, a stop and the sweeper reach
// it through its record.
//
// The tunnel rule. With relaying on, a message the tunnel has not carried
// (acknowledged) within `ack_limit` of its send goes through the relay; at
// once when its attempt is known to have failed (its answer named no usable
// address, its dial gave up, the sweeper gave up) or its tunnel closed, and
// `tunnel_up_limit` after its send (after its seal, when the relay was
// asked first) when no session to the peer is up by then, however long our
// own candidates took to gather. Such a failure makes the
// peer remembered as unreachable: its next messages go straight through the
// relay while a send retries the tunnel now and then. With relaying off,
// nothing is given up while the message's session is live: it is offered
// again over it, at most `reoffer_cap` apart; once the session is gone the
// message is held, on disk, for the next tunnel to the peer, and the user is
// told it was not acknowledged and may not have arrived.
//
// The relay rule. A message is sealed once per device, and every copy is the
// same envelope. It goes once to every device; a copy counts only when the
// relay took it, so a refused one keeps the message, is tried again on the
// backoff below, and the user hears once, in the conversation, what the
// relay said. A copy the relay keeps in the mailbox of an offline device
// needs no other. A copy pushed live to a device known to acknowledge
// relayed messages (`DaemonState::acking_devices`) goes again until that
// device acknowledges: `receipt_first_retry` later, then twice the last wait
// each time, at most `receipt_retry_cap` apart and `receipt_copies` copies
// per run of the daemon, and once at each start. A device not known to
// acknowledge gets one copy, as a recipient that never acknowledges expects:
// the message's file goes once the relay took it. A day after the message was
// written (and an hour into this run at least) what is still not
// acknowledged is given up, and the user is told in the conversation, with
// its text. Every copy reads `dm_relay` when it would go: relaying off, the
// message is held for the next tunnel instead.
//
// The bounds. A tunnel's round trip is milliseconds and the peer answers once
// it has filed the message, so a send waits `delivered_wait` for the answer
// before it says "delivered"; otherwise it says "queued". `ack_limit` (5 s)
// is far beyond a loaded peer's answer, past the 3.2 s in which a tunnel
// whose peer went silent gives up (whose close relays the message first),
// and short of the 45 s a silent tunnel still counts as up.
// `tunnel_up_limit` (4 s) is as long as a dial's handshake tries.
//
// Thread-safe: every driver is a task on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/task_set.h"
#include "tosk_daemon/state/outgoing_book.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/response.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::outgoing {

using Answer = std::expected<tosk_protocol::CmdResponse, cmd::CmdErr>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds delivered_wait{1};
inline constexpr std::chrono::seconds ack_limit{5};
inline constexpr std::chrono::seconds tunnel_up_limit{4};
inline constexpr std::chrono::seconds reoffer_cap{30};
inline constexpr std::chrono::seconds receipt_first_retry{10};
inline constexpr std::chrono::minutes receipt_retry_cap{60};
inline constexpr std::size_t receipt_copies = 12;  // the first included, per run
inline constexpr std::chrono::hours receipt_limit{24};
inline constexpr std::chrono::hours receipt_grace{1};
// How long the send command waits for the relay's answers to the first copies.
inline constexpr std::chrono::seconds relay_answer_wait{5};
// How long a stop waits for the relay to take what was waiting for a tunnel.
inline constexpr std::chrono::seconds stop_flush_limit{5};

// How long after the `copies`-th copy the next goes; none once
// `receipt_copies` went.
std::optional<std::chrono::seconds> next_copy_after(std::size_t copies);

// The send command's direct message to `nick` (normalised), written at `ts`
// (its id), the clocks of the tunnel rule running from `sent_at` (or from
// its seal): keeps it, on disk first, starts its driver and answers what
// became of it. `wait` bounds the wait for the relay's answers to its first
// copies.
rt::Task<Answer> send(std::shared_ptr<state::DaemonState> st, std::string nick, std::string text,
                      tosk_protocol::TimestampMs ts, Clock::time_point sent_at, Clock::duration wait = relay_answer_wait);

// Something sealed once for `nick`'s devices that nobody acknowledges (a
// room invitation): one copy to each, answered as a direct message's first
// copies are, within `wait`; nothing more is sent.
rt::Task<Answer> relay_once(std::shared_ptr<state::DaemonState> st, std::string nick, relay_seal::SealedFan fan,
                            Clock::duration wait = relay_answer_wait);

// Whether a direct message to `nick` goes straight through the relay:
// relaying is on and the nick's key is remembered as unreachable directly.
bool relay_first(const state::DaemonState& st, const std::string& nick);
// The peer behind `key` cannot be reached directly for now.
void mark_unreachable(state::DaemonState& st, const tosk_protocol::PeerKey& key);

// A tunnel to `key` is up: the key is reachable again, and the messages held
// for it go to the tunnel.
void tunnel_up(std::shared_ptr<state::DaemonState> st, tosk_protocol::PeerKey key);

// What became of the messages a tunnel's end moved on; none when nothing
// waited on it.
using Report = std::function<void(state::DaemonState&, const std::optional<state::EndReport>&)>;
// The tunnel to `nick` closed, or its attempt was given up: what waits on it
// goes through the relay (relaying off: is held), each by its driver, and
// `report` runs once all have said what became of them (at once when none
// waited). Never waits.
void tunnel_ended(std::shared_ptr<state::DaemonState> st, std::string nick, Report report);
// The notices for what a tunnel's end moved on: "dm_relayed" (saying which
// went once), "dm_unacknowledged" (held, relaying off) and "dm_not_sent"
// (held, nothing to seal for), each opening with `what` ("direct tunnel to
// bob closed").
void tell_relayed(state::DaemonState& st, const std::string& nick, const std::string& what,
                  const std::optional<state::EndReport>& r);
// The sweeper's words for it, appended to "couldn't reach bob directly".
std::string relay_part(const std::string& nick, const std::optional<state::EndReport>& r);

// At start: every message the last run left on disk is driven again, once
// the relay link is up or a minute has passed: through the relay (its kept
// envelopes, or sealed now for one of the first format) or, relaying off,
// toward a tunnel. While contacts.dat cannot be used they all stay on disk,
// unsent ("dm_held").
rt::Task<rt::TaskKind> resend_left_behind(std::shared_ptr<state::DaemonState> st);

// At a stop, while the relay link still runs: what waits for a tunnel goes
// through the relay, and the stop waits up to `limit` for the relay's
// answers. What is left stays on disk for the next start.
rt::Task<void> flush_on_stop(std::shared_ptr<state::DaemonState> st, Clock::duration limit = stop_flush_limit);

}  // namespace tosk_daemon::outgoing
