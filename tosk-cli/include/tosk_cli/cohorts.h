// `tosk cohorts`: member groups and their private boards, read and written
// straight at the relay's HTTPS interface with the relay session token (no
// daemon, no signing key). One blocking request per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::cohorts {

using tosk_protocol::Json;

struct List {};
struct Members {
  std::int64_t cohort = 0;
};
struct Board {
  std::int64_t cohort = 0;
};
struct Thread {
  std::int64_t cohort = 0;
  std::int64_t thread = 0;
};
struct Post {
  std::string subject;
  std::string text;
  std::int64_t cohort = 0;
};
struct Reply {
  std::string subject;
  std::string text;
  std::int64_t cohort = 0;
  std::int64_t thread = 0;
};
struct Delete {
  std::int64_t cohort = 0;
  std::int64_t thread = 0;
};
struct DeleteReply {
  std::int64_t cohort = 0;
  std::int64_t thread = 0;
  std::int64_t reply = 0;
};
using Action = std::variant<List, Members, Board, Thread, Post, Reply, Delete, DeleteReply>;

// Display text of a member: a text as is, absent or null "-", anything
// else its compact JSON.
std::string str_of(const Json& obj, std::string_view name);
// `yes` when the member is exactly true.
std::string flag(const Json& obj, std::string_view name, std::string_view yes, std::string_view no);

std::string cohort_row(const Json& c);
std::string member_row(const Json& m);
std::string thread_row(const Json& t, const Json& board);

// Without a token: the CliError (exit 8), nothing sent. Relay values in the
// human lines are escaped for the terminal.
tosk_protocol::Result<report::Report> run(ctx::Format format, Action action,
                                          const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::cohorts

namespace tosk_cli::dispatch {
// The subcommand as one action; post and reply texts through `board_body`.
tosk_protocol::Result<cohorts::Action> cohort_action(const std::optional<command::grammar::CohortsCommand>& command);
}  // namespace tosk_cli::dispatch
