#include "tosk_cli/stream/execute.h"

namespace tosk_cli::stream {

// The event and board streams come with the stream loop; until then a
// stream report fails plainly instead of printing nothing.
tosk_protocol::Status execute(StreamRequest request, ctx::Format /*format*/, std::ostream& /*out*/) {
  const bool events = std::holds_alternative<EventsRequest>(request);
  return tosk_protocol::fail("unavailable",
                             events ? "`tosk events` is not available yet" : "`tosk bbs list` is not available yet");
}

}  // namespace tosk_cli::stream
