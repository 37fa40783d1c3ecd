// The two small messaging routines over the daemon round trip: one direct
// message (the `tosk @nick words…` shorthand and `tosk dm`), and a room
// subcommand answered with a fixed acknowledgement. Blocking; print nothing.
#pragma once

#include <string>
#include <vector>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::say {

// Sends the words, joined by single spaces, to `nick` (one leading "@"
// dropped for the address; the outcome keeps the nick as typed). No words:
// the plan's refusal, and nothing is sent or started.
tosk_protocol::Result<report::Report> run_dm(std::string nick, std::vector<std::string> words, ctx::Format format);

}  // namespace tosk_cli::say

namespace tosk_cli::room {

// The room subcommand's one command, then `ack` for any successful answer;
// a daemon error fails and nothing is acknowledged.
tosk_protocol::Result<report::Report> room_ack(std::string ack, command::grammar::RoomCommand subcommand,
                                               ctx::Format format);

}  // namespace tosk_cli::room
