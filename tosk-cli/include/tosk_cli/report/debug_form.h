// Debug texts of the daemon's responses and identity cards, compiled once
// (debug_writer.h has the rules). Pure; thread-safe.
#pragma once

#include <string>

#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::report {

// The multi-line form, as `tosk -o human` shows a binary report.
std::string debug_multi_line(const tosk_protocol::CmdResponse& response);
std::string debug_multi_line(const tosk_protocol::IdCard& card);

// The one-line form: "SendResult { delivered: 1, queued: false, msg_id: 7 }".
std::string debug_line(const tosk_protocol::CmdResponse& response);
std::string debug_line(const tosk_protocol::IdCard& card);

// "unexpected response: {}" with the one-line form: what a verb fails with
// when the daemon answers with a response of another kind.
tosk_protocol::Error unexpected_response(const tosk_protocol::CmdResponse& response);

}  // namespace tosk_cli::report
