// The daemon side of the event stream: attaching a connection to the live
// records or bare events, the enveloped snapshot, and the user's own nick for
// the mention filter. Stream connections keep the frames that arrive while a
// request waits, so nothing pushed meanwhile is lost. Blocking; prints only
// the notices named below. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tosk_cli/stream/records_fallback.h"
#include "tosk_cli/stream/stream_line.h"
#include "tosk_ipc/client.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/event_record.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::stream {

// A connection receiving record frames, or why bare events must do.
using RecordsAttach = std::variant<tosk_ipc::IpcClient, RecordsFallback>;
// The records in the daemon's order, or why bare events must do (never with
// a connection).
using RecordsSnapshot = std::variant<std::vector<tosk_protocol::EventRecord>, RecordsFallback>;

// Connects (starting the daemon) and sends `attach_records` under 2 s; the
// start-up does not count against those 2 s.
RecordsAttach attach_records_client();

// `attach` {take} under 2 s on `client` (a fresh connection when none). A
// failed or late answer falls back to `subscribe` on a new connection, whose
// refusal fails the stream. Refused because another session holds the
// stream: the notice on standard error and exit 3. Stolen: "(moved live
// event stream to this session)" on standard error.
tosk_protocol::Result<tosk_ipc::IpcClient> attach_events_client(std::optional<tosk_ipc::IpcClient> client, bool take);

// `events_snapshot` under 5 s, the start-up included.
RecordsSnapshot fetch_record_snapshot();

// The signed-in nick from a `whoami` answer: none for a failure, another
// reply, an empty nick or "anon" (no nick set).
std::optional<std::string> nick_from(const tosk_protocol::Result<tosk_protocol::CmdResponse>& answer);

// `whoami` over a connection of its own.
std::optional<std::string> fetch_nick_once();

// `whoami` on the stream's own connection, only for the mention filter;
// frames pushed meanwhile stay queued on `client`.
std::optional<std::string> resolve_mention_nick(tosk_ipc::IpcClient& client, std::optional<EventOnly> only);

}  // namespace tosk_cli::stream
