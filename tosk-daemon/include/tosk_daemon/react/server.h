// The pure reducer of relay messages: one `ServerMsg` and the current time in,
// the ordered effects out. Reads nothing else, takes no lock, does no I/O but
// logging, whose warnings a relay can repeat without end and so go through
// the rate limit of remote faults. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/state/repeated_faults.h"
#include "tosk_protocol/signaling/server.h"

namespace tosk_daemon::react {

// A relay can list any number of devices for a nick: a whois answer is read
// for its first 16 (online ones come first), and a roster for its first 64
// members (a room holds ten).
inline constexpr std::size_t max_listed_devices = 16;
inline constexpr std::size_t max_listed_members = 64;

// `now_ms`: Unix milliseconds, for the last-seen time of a whois. `faults`:
// where warnings are logged.
effect::Effects react_server(tosk_protocol::signaling::ServerMsg msg, std::int64_t now_ms,
                             state::RepeatedFaults& faults);

// `solicited` unchanged; when absent, warns "{kind} reply missing solicited
// op_id" within the limit of `faults`.
std::optional<effect::OpId> require_op_id(std::optional<effect::OpId> solicited, std::string_view kind,
                                          state::RepeatedFaults& faults);

// One lobby line as the inbound "#N" / "c#N" chat event it becomes.
effect::Effect react_lobby_chat(tosk_protocol::ThreadChatEntry entry);
effect::Effect react_cohort_lobby_chat(tosk_protocol::CohortChatEntry entry);

}  // namespace tosk_daemon::react
