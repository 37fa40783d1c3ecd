/*
 * Turns a failed records request into a fallback. A daemon that rejects the frame or command is
 * taken as older and keeps its connection for reuse; any other failure closes the connection and
 * keeps only the message.
 */
#include "tosk_cli/stream/records_fallback.h"

#include <fmt/format.h>

#include "tosk_ipc/call_error.h"

namespace tosk_cli::stream {

RecordsFallback classify_request_error(tosk_protocol::Error error, std::optional<tosk_ipc::IpcClient> client) {
  const auto refusal = tosk_ipc::IpcCallError::find(error);
  if (refusal && (refusal->code == "bad_frame" || refusal->code == "unknown_command")) {
    return {std::move(client), fmt::format("daemon does not know this command ({})", refusal->code), true};
  }
  // Dropping the client closes its socket.
  client.reset();
  if (refusal) return {std::nullopt, refusal->display(), false};
  return {std::nullopt, error.message(), false};
}

}  // namespace tosk_cli::stream
