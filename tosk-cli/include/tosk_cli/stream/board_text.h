// The board as `tosk bbs` prints it, and the short name of an unexpected
// daemon reply for error texts. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::stream {

// JSON wanted: the `bbs_list` reply built from the threads, as compact JSON.
// Otherwise the threads' lines joined by newlines, or the empty-board hint.
tosk_protocol::Result<std::string> render_bbs_list(bool json, std::vector<tosk_protocol::BbsThread> threads);

// The reply's variant name alone ("SendResult"), for "unexpected reply {}".
std::string_view response_kind(const tosk_protocol::CmdResponse& reply);

}  // namespace tosk_cli::stream
