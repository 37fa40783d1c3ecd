// The pure reducer of relay messages: one `ServerMsg` and the current time in,
// the ordered effects out. Reads nothing else, takes no lock, does no I/O but
// logging. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tosk_daemon/react/effect.h"
#include "tosk_protocol/signaling/server.h"

namespace tosk_daemon::react {

// `now_ms`: Unix milliseconds, for the last-seen time of a whois.
effect::Effects react_server(tosk_protocol::signaling::ServerMsg msg, std::int64_t now_ms);

// `solicited` unchanged; when absent, warns "{kind} reply missing solicited op_id".
std::optional<effect::OpId> require_op_id(std::optional<effect::OpId> solicited, std::string_view kind);

// One lobby line as the inbound "#N" / "c#N" chat event it becomes.
effect::Effect react_lobby_chat(tosk_protocol::ThreadChatEntry entry);
effect::Effect react_cohort_lobby_chat(tosk_protocol::CohortChatEntry entry);

}  // namespace tosk_daemon::react
