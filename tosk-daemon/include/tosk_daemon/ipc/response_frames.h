// Building the frames the daemon sends to a local client: the generic frame
// builder that the event and record sinks use, and the response frame of a
// command that succeeded or failed. Every builder returns the whole frame,
// length prefix included, ready for the connection's writer. Pure apart from
// an error log line; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_ipc/envelope.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/response.h"

namespace tosk_daemon::ipc {

// The frame of one `IpcFrame`, or nothing when it cannot be framed: a body
// over the 1 MiB frame limit is refused here, since no client would accept it.
std::optional<tosk_protocol::Bytes> frame_bytes(const tosk_ipc::IpcFrame& frame);

// The response frame {id, ok, response}. When it cannot be framed, the error
// frame {id, "internal", "internal serialization error"} instead (logged at
// error level with fault=invariant). When not even that fits (an id near the
// frame limit), {"0", "bad_frame", "request id too long to answer"}: every
// request gets an answer, and the result is never empty.
tosk_protocol::Bytes make_ok_response(std::string_view id, const tosk_protocol::CmdResponse& response);

// The response frame {id, !ok, error {code, message}}. When it cannot be
// framed, {id, "internal", "internal error"} instead, and the answer under
// "0" as above when not even that fits.
tosk_protocol::Bytes make_error_response(std::string_view id, std::string_view code, std::string message);
tosk_protocol::Bytes make_error_response(std::string_view id, cmd::CmdErr err);

}  // namespace tosk_daemon::ipc
