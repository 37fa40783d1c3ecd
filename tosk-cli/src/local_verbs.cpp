/*
 * Holds the handlers for commands that run in this process rather than through a daemon reply.
 * Each parsed command type has its own local_verb overload, and overload resolution picks the
 * handler. Each overload returns a Report or an error.
 */
#include "tosk_cli/local_verbs.h"

#include "tosk_cli/cockpit_verb.h"
#include "tosk_cli/dispatch.h"
#include "tosk_cli/login_text.h"
#include "tosk_cli/render/agent_lines.h"
#include "tosk_cli/sign_in.h"
#include "tosk_cli/sign_out.h"

namespace tosk_cli::dispatch {

namespace grammar = command::grammar;
using tosk_protocol::Result;

Result<report::Report> local_verb(const grammar::Run& verb, const Roles& roles) {
  // Run needs the foreground_daemon role; without it the command is reported as not available.
  if (!roles.foreground_daemon) return std::unexpected(not_available(grammar::Commands(verb)));
  auto done = roles.foreground_daemon();
  if (!done) return std::unexpected(std::move(done.error()));
  // A daemon run that ends without error yields an empty Ok report.
  return report::Report{report::Ok{}};
}

Result<report::Report> local_verb(const grammar::Web&, const Roles&) { return web::run(); }

Result<report::Report> local_verb(const grammar::Login& verb, const Roles&) {
  // Without a key, the steps for getting one are printed instead of signing in.
  if (!verb.key) return login::instructions();
  // A copy of its own: the parsed command line wipes its copy when it goes.
  return login::run_with_key(tosk_protocol::crypto::SecretText(verb.key->view()));
}

Result<report::Report> local_verb(const grammar::Logout&, const Roles&) { return login::logout(); }

Result<report::Report> local_verb(const grammar::Completions& verb, const Roles&) {
  return report::Report{report::CompletionScript{verb.shell}};
}

Result<report::Report> local_verb(const grammar::SyncAgents&, const Roles&) { return agents::sync_report(); }

}  // namespace tosk_cli::dispatch
