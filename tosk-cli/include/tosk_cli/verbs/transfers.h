// `tosk send` and `tosk recv`: file offers and their decisions, one daemon
// command each, their progress lines printed on standard output as they go
// (in every format), the result an ok report. Paths are made absolute here:
// the daemon runs in whatever folder its first client was in. Blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::files {

// A relative PATH joined to the working folder as the kernel sees it, "."
// and empty components dropped, ".." kept for the kernel to resolve; an
// absolute path unchanged. The daemon runs in another folder, so a relative
// path must not reach it. Fails only for a relative path when the working
// folder cannot be read.
tosk_protocol::Result<std::string> from_working_folder(std::string_view path);

// "offer sent: …" or the sealed-to-relay lines, printed; the ok report.
tosk_protocol::Result<report::Report> run_send(std::string nick, std::string path);
// Bare `tosk recv`: offers, transfers and sealed arrivals, printed.
tosk_protocol::Result<report::Report> run_recv(const std::optional<command::grammar::RecvCommand>& command);
tosk_protocol::Result<report::Report> run_recv_accept(std::string transfer_id, std::optional<std::string> dir);
tosk_protocol::Result<report::Report> run_recv_reject(std::string transfer_id);
tosk_protocol::Result<report::Report> run_recv_cancel(std::string transfer_id);

}  // namespace tosk_cli::files
