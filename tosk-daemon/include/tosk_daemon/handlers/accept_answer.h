// An accepted file is answered once its sender answered the accept: its
// first chunk (or the end of a file already whole) says the transfer goes
// on; its refusal ends the record here, and the command says so. An accept
// that went into a tunnel that only looked live (the sender restarted
// behind it) is sent again over a fresh one once that connection ends, and
// the fresh one's offer goes again every few seconds until answered, so a
// sender that was away answers soon after it is back. Without an answer in
// time the record stays for another accept, and the command says it could
// not reach the sender.
//
// Async; holds no lock across its waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/state/transfers.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::handlers::files {

// How long an accept waits for the sender: a tunnel that only looks live
// dies within seconds once data goes unanswered, and a fresh one is up
// well inside this.
inline constexpr std::chrono::seconds accept_answer_limit{30};

// One accept, to the device that offered.
struct AcceptTo {
  state::transfers::TransferId id{};
  std::string text;  // the id as the command carried it
  tosk_protocol::PeerKey key;
  std::string nick;
  std::uint64_t from = 0;  // what is held already
  std::filesystem::path dest;
};

// Sends the accept for the receiving record of `a.id` and waits up to
// `limit` for the sender's answer. `file_accept_ok` once it answered with
// data; "transfer_ended" when the record ended meanwhile (the sender's
// refusal, or a cancel here), with why; "transfer_failed" when what arrived
// could not be kept (the record stays); "p2p_unreachable" when no tunnel
// toward the sender can be tried, and "timeout" when none answered in time
// (the record stays for another accept). Requires tunnels running.
rt::Task<dispatch::Outcome> accept_and_wait(std::shared_ptr<state::DaemonState> st, AcceptTo a,
                                            std::chrono::steady_clock::duration limit = accept_answer_limit);

}  // namespace tosk_daemon::handlers::files
