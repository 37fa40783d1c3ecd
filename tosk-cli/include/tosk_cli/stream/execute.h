// Runs a stream report: prints events or board lines to `out` in `format`
// until the stream ends. Blocks the calling thread for the stream's length.
#pragma once

#include <ostream>

#include "tosk_cli/ctx.h"
#include "tosk_cli/stream/request.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::stream {

tosk_protocol::Status execute(StreamRequest request, ctx::Format format, std::ostream& out);

}  // namespace tosk_cli::stream
