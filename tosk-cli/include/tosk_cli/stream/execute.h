// Runs a stream report: prints events or board lines to `out` in `format`
// until the stream ends. Blocks the calling thread for the stream's length.
// Live lines are flushed one by one; snapshots and the board once, at the
// end. Not thread-safe.
#pragma once

#include <ostream>

#include "tosk_cli/ctx.h"
#include "tosk_cli/stream/request.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/event.h"

namespace tosk_cli::stream {

// Warnings and notices go to standard error; a stream held by another
// session ends the process with exit code 3. The end of a live stream is a
// success, after the closing line on standard error.
tosk_protocol::Status execute(StreamRequest request, ctx::Format format, std::ostream& out);

// One live bare event: its JSON line under `json`; otherwise its human line
// (or binary bytes), skipped when it has none, offered to speech first.
tosk_protocol::Status emit_event(ctx::Format format, std::ostream& out, const tosk_protocol::wire::WireEvent& event);

}  // namespace tosk_cli::stream
