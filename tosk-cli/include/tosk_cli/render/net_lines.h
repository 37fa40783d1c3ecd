// Human lines of `tosk net diag` and `tosk inbox`, and the two values the
// inbox verb needs around its listing: the consumer it reads as and how far
// the listing marks messages read. Pure; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/command/plan.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::net {

// Eight "label: value" lines, values from column 23; "unexpected response".
std::vector<std::string> diag_lines(const tosk_protocol::CmdResponse& reply);

// The daemon's ready-made lines (escaped again: a no-op on its display text),
// "no unread messages" when there are none, "no recent inbound messages" for
// another reply.
std::vector<std::string> inbox_lines(const tosk_protocol::CmdResponse& reply);

// The time limit of the daemon exchange: a wait's own time plus 5 s, else
// 10 s.
std::chrono::milliseconds wait_budget(const command::plan::Plan& plan);

// The consumer named on an `inbox` command line.
std::optional<std::string> inbox_consumer(const command::grammar::Commands& command);

// Whether the listing may mark anything read, so the consumer's summary
// listing (`inbox_list` with no conversation, same consumer and limit) is
// worth fetching: an `inbox` without `--peek`, with a conversation, answered
// by a non-empty `inbox_list`.
bool mark_read_wanted(const command::grammar::Commands& command, const tosk_protocol::CmdResponse& reply);

// The seq through which to acknowledge for the consumer, given the summary
// listing (its messages: the consumer's unread records in seq order). Never a
// record of another conversation, nor anything newer than what was shown.
std::optional<std::uint64_t> mark_read_target(const command::grammar::Commands& command,
                                              const tosk_protocol::CmdResponse& reply,
                                              const tosk_protocol::CmdResponse* summary);

}  // namespace tosk_cli::net
