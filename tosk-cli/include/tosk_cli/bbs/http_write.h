// Board writes sent straight to the relay's HTTPS interface, signed with a
// fresh Ed25519 key per write that is bound to the nick when the relay does
// not know it. On only when TOSK_BBS_HTTP is exactly "1" or "true". Each
// write is at most three blocking requests (write, bind, write); nothing is
// kept between writes and the key is never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_protocol/response.h"
#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::bbs::http {

struct Post {
  std::string subject;
  std::string text;
};
struct Reply {
  std::string subject;
  std::string text;
  std::int64_t thread = 0;
};
struct Upvote {
  std::string kind;  // lower case
  std::int64_t id = 0;
};
struct Delete {
  std::string kind;  // lower case
  std::int64_t id = 0;
};

struct Action {
  std::variant<Post, Reply, Upvote, Delete> write;

  // "posted", "replied in thread #{}", "upvoted {kind} #{}", "deleted {kind} #{}".
  std::string ack() const;
  // The request path and the compact JSON body.
  std::string path() const;
  std::string body() const;
};

bool enabled(const tosk_config::Env& env = tosk_config::Env::process());

struct Accepted {
  report::Report report;
};
struct Unbound {};
using Outcome = std::variant<Accepted, Unbound>;

// One signed POST of `action` to `base`; 401 naming "no bound key" is Unbound.
tosk_protocol::Result<Outcome> send(std::string_view base, std::string_view nick,
                                    const tosk_protocol::crypto::Ed25519SigningKey& key, const Action& action,
                                    const tosk_config::Env& env = tosk_config::Env::process());

// The nick given, else the saved one; sends, binds when unbound (the token's
// CliError when there is none), sends again.
tosk_protocol::Result<report::Report> write(const Action& action, std::optional<std::string> nick,
                                            const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::bbs::http

namespace tosk_cli::bbs {
// Post, reply, upvote and delete as an action; none for list, thread, flux.
std::optional<http::Action> http_action(const command::grammar::BbsCommand& command);
// The same line as `Action::ack`, for a write sent through the daemon.
std::string write_ack_fallback(const command::grammar::BbsCommand& command);
}  // namespace tosk_cli::bbs

namespace tosk_cli::bbs {
// `tosk bbs thread`: the thread's lines, its JSON or its encoding; a reply
// that is no thread view (or a thread without lines) gives the single line
// "(thread #{} not found or empty)".
report::Report thread_report(ctx::Format format, std::int64_t id, const tosk_protocol::CmdResponse& reply);
}  // namespace tosk_cli::bbs
