// Direct messages the relay carried, from the copy it took to the
// recipient's acknowledgement: the one owner of
// `DaemonState::awaiting_receipt` for the send path, the tunnels' fall-back
// to the relay and the start's resend.
//
// The rule. The relay pushes a message to an online recipient without a
// receipt, so the message stays on disk and is sealed and sent again, on a
// backoff, until the recipient's daemon acknowledges that it filed it (it
// files a copy once, by its time stamp and text). A copy the relay takes
// into its mailbox (the recipient is offline) ends the resending: the
// mailbox keeps an item until the recipient's device has filed it, and the
// message's file goes once the relay has answered. A recipient that never
// acknowledges (an older daemon) gets at most `receipt_copies` copies; a day
// after the message was written (and an hour into this run at least) the
// user is told it was not acknowledged and may not have arrived, in the
// conversation, with its text, and the file goes. A stop leaves the files
// for the next start, which sends each once more and watches it again.
// While contacts.dat cannot be used nothing is sealed again: which device
// is a verified contact's is not known.
//
// Thread-safe: each watch is a task on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/state/awaiting_receipt.h"

namespace tosk_daemon::state {
class DaemonState;
struct AckTally;
}  // namespace tosk_daemon::state

namespace tosk_daemon::tunnel {

// The first copy sent again after this, each next after twice the last,
// never more than `receipt_retry_cap` apart: a recipient whose disk was
// full a minute has it a minute later, one that was killed at the push has
// it once it is back.
inline constexpr std::chrono::seconds receipt_first_retry{10};
inline constexpr std::chrono::minutes receipt_retry_cap{60};
// Copies in all, the first included, per run of the daemon.
inline constexpr std::size_t receipt_copies = 12;
inline constexpr std::chrono::hours receipt_limit{24};
inline constexpr std::chrono::hours receipt_grace{1};

// How long after the `copies`-th copy the next goes; none once
// `receipt_copies` went (then only the day's end is waited for).
std::optional<std::chrono::seconds> next_copy_after(std::size_t copies);

// Keeps `dm` until `nick`'s daemon acknowledges it, sending it again
// meanwhile as the rule says. Called before its copies go, so that an
// acknowledgement can never beat it. One sent at the same time stamp waits
// already: nothing more (its file, a copy of the same message, goes).
void await_receipt(std::shared_ptr<state::DaemonState> st, std::string nick, state::RelayedDm dm);

// The message `nick` was sent at `sent_ts` waits no more: the relay refused
// it, or took it into the mailbox after all. Its file is the caller's.
std::optional<state::RelayedDm> stop_awaiting(state::DaemonState& st, const std::string& nick,
                                              tosk_protocol::TimestampMs sent_ts);

// `dm` sealed in `fan` (`nick`'s devices, by what the relay said of them),
// handed to the relay: into the mailbox when `nick` is offline (the file
// goes once the relay answered), else live, waiting for its receipt. The
// relay's answers.
rt::Task<std::shared_ptr<state::AckTally>> relay_sealed(std::shared_ptr<state::DaemonState> st, std::string nick,
                                                        relay_seal::SealedFan fan, state::RelayedDm dm);

}  // namespace tosk_daemon::tunnel
