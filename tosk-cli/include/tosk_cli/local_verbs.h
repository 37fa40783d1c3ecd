// The dispatcher's routes for the verbs that plan no daemon command: the
// foreground daemon (`run`, alias `daemon`), the cockpit (`web`), sign-in
// and sign-out, completion scripts and the agent-guide sync. Blocking.
#pragma once

#include <functional>
#include <type_traits>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::dispatch {

// The roles of the executable that the command line does not link: the
// daemon lives above it, so the program's entry hands it in.
struct Roles {
  // Runs the daemon in this process until it shuts down.
  std::function<tosk_protocol::Status()> foreground_daemon;
};

template <class V>
inline constexpr bool is_local_verb =
    std::is_same_v<V, command::grammar::Run> || std::is_same_v<V, command::grammar::Web> ||
    std::is_same_v<V, command::grammar::Login> || std::is_same_v<V, command::grammar::Logout> ||
    std::is_same_v<V, command::grammar::Completions> || std::is_same_v<V, command::grammar::SyncAgents>;

// `run`: the ok report once the daemon stopped, or its error ("`tosk run`
// is not available yet" without the role).
tosk_protocol::Result<report::Report> local_verb(const command::grammar::Run& verb, const Roles& roles);
tosk_protocol::Result<report::Report> local_verb(const command::grammar::Web& verb, const Roles& roles);
// No key: the instructions, no daemon contacted. A key: the sign-in.
tosk_protocol::Result<report::Report> local_verb(const command::grammar::Login& verb, const Roles& roles);
tosk_protocol::Result<report::Report> local_verb(const command::grammar::Logout& verb, const Roles& roles);
// The script's report; neither the daemon nor the relay is contacted.
tosk_protocol::Result<report::Report> local_verb(const command::grammar::Completions& verb, const Roles& roles);
tosk_protocol::Result<report::Report> local_verb(const command::grammar::SyncAgents& verb, const Roles& roles);

}  // namespace tosk_cli::dispatch
