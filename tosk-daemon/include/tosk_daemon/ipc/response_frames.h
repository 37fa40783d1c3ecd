// Building the frames the daemon sends to a local client: the generic frame
// builder that the event and record sinks use, and the response frame of a
// command that succeeded or failed. Every builder returns the whole frame,
// length prefix included, ready for the connection's writer. Pure apart from
// an error log line; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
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

// ---- listings that must fit one frame ---------------------------------------
//
// Peers choose how long their texts are, so a listing answer is cut to fit
// one frame instead of failing: otherwise the command fails until newer
// records push the long ones out.

// What a listing may fill of a frame; the rest is room for the envelope and
// the answer's other fields.
inline constexpr std::size_t listing_budget = tosk_ipc::max_frame_len - 64 * 1024;

// Keeps the newest items (the back) whose encoded sizes fit in `budget`,
// dropping every item before the first that does not; what the kept items
// take is taken from `budget`. The number dropped.
std::size_t keep_newest_fitting(tosk_protocol::wire::EventList& events, std::size_t& budget);
std::size_t keep_newest_fitting(std::vector<tosk_protocol::EventRecord>& records, std::size_t& budget);

// The notice put first in a listing that was cut: `dropped` older items were
// left out.
tosk_protocol::wire::WireEvent trimmed_notice(std::size_t dropped);

// `text` cut to at most `max` bytes at a character boundary, then a marker
// saying how many bytes were left out; unchanged when it fits.
std::string clipped_text(std::string_view text, std::size_t max);

}  // namespace tosk_daemon::ipc
