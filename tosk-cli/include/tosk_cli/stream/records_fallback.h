// What a failed attach of the enveloped record stream leaves the stream
// code with: the reason, whether the daemon is merely older (it does not
// know the command), and then the connection to reuse for bare events.
// Move-only (it may own a connection); not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk_ipc/client.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::stream {

struct RecordsFallback {
  // Kept only when `older`.
  std::optional<tosk_ipc::IpcClient> client;
  std::string detail;
  bool older = false;

  // One line on standard error saying that the stream goes on without
  // provenance, and why; `attempting` names what was being attached.
  void warn(std::string_view attempting) const;
};

// "bad_frame" and "unknown_command" from the daemon: older, connection
// kept, "daemon does not know this command ({code})". Another daemon code:
// "{code}: {message}", connection dropped. Any other error: its chain,
// connection dropped.
RecordsFallback classify_request_error(tosk_protocol::Error error, std::optional<tosk_ipc::IpcClient> client);

}  // namespace tosk_cli::stream
