/*
 * Routes a parsed command to the code that runs it and returns a report or an error. With no
 * command, the dashboard runs. Otherwise the messaging and lookup routers get the first chance.
 * Only verbs neither of them claims reach the std::visit over the command variant, where an
 * if-constexpr chain picks one handler per verb type at compile time. Verbs without a branch fall
 * to not_available.
 */
#include "tosk_cli/dispatch.h"

#include <type_traits>

#include "tosk_cli/blocking_task.h"
#include "tosk_cli/cohorts.h"
#include "tosk_cli/command/exec.h"
#include "tosk_cli/dashboard.h"
#include "tosk_cli/events/duration.h"
#include "tosk_cli/inbox_verbs.h"
#include "tosk_cli/flash.h"
#include "tosk_cli/lifecycle/config_verb.h"
#include "tosk_cli/lifecycle/hosts.h"
#include "tosk_cli/lifecycle/install.h"
#include "tosk_cli/lifecycle/prefs.h"
#include "tosk_cli/lifecycle/setup.h"
#include "tosk_cli/lifecycle/uninstall.h"
#include "tosk_cli/lifecycle/update.h"
#include "tosk_cli/render/contact_lines.h"
#include "tosk_cli/status.h"
#include "tosk_cli/verbs/lookup.h"
#include "tosk_cli/verbs/messaging.h"
#include "tosk_cli/view/view.h"
#include "tosk_mcp/serve.h"

namespace tosk_cli::dispatch {

namespace {

namespace grammar = command::grammar;
using tosk_protocol::Result;

// The live stream or snapshot; a bad `--since` fails before any connection.
Result<report::Report> events_stream(const grammar::Events& events) {
  // since is the only field that needs parsing. events::parse_since accepts either an absolute
  // number or a duration counted back from now.
  stream::EventsRequest request{events.only, events.no_follow, events.take, std::nullopt};
  if (events.since) {
    auto since = events::parse_since(*events.since);
    if (!since) return std::unexpected(std::move(since.error()));
    request.since = *since;
  }
  // Nothing is fetched here; the report only wraps the request.
  return report::Report{stream::StreamRequest{request}};
}

// A verb planned into one command whose response the builder renders.
Result<report::Report> planned_report(const grammar::Commands& command, ctx::Format format,
                                      const view::Builder& builder) {
  return command::exec::exec_report(command, format, builder);
}

// A decision on a consent prompt. An unknown or settled token is an error:
// the user typed something that decided nothing.
Result<report::Report> decision_report(const grammar::Commands& command, ctx::Format format, std::string token,
                                       bool approve) {
  auto response = command::exec::exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  // policy_decided_lines runs once on the raw response to decide success and again inside the
  // renderer to produce output. An empty result means the token matched no pending request.
  if (dispatch::policy_decided_lines(*response, token, approve).empty()) {
    return std::unexpected(dispatch::no_pending_request(token));
  }
  return view::report_value(format, *response, [token, approve](const tosk_protocol::CmdResponse& r) {
    return dispatch::policy_decided_lines(r, token, approve);
  });
}

}  // namespace

// Used for any verb the visit below has no branch for. The error carries the code "unavailable"
// and names the verb through grammar::verb_name.
tosk_protocol::Error not_available(const grammar::Commands& command) {
  return tosk_protocol::Error("unavailable",
                              "`tosk " + std::string(grammar::verb_name(command)) + "` is not available yet");
}

Result<report::Report> dispatch(const std::optional<grammar::Commands>& command, ctx::Format format,
                                const Roles& roles) {
  // A bare invocation with no verb shows the dashboard.
  if (!command) return dashboard::run(format);
  // Each router returns an empty optional for verbs it does not own. Messaging is asked first, so
  // it wins if both could claim a verb.
  if (auto routed = messaging::route(*command, format)) return std::move(*routed);
  if (auto routed = lookup::route(*command, format)) return std::move(*routed);
  return std::visit(
      [&](const auto& verb) -> Result<report::Report> {
        using V = std::remove_cvref_t<decltype(verb)>;
        // Approve and Deny share one path; the bool passed is true only for Approve.
        if constexpr (std::is_same_v<V, grammar::Approve> || std::is_same_v<V, grammar::Deny>) {
          return decision_report(*command, format, verb.token, std::is_same_v<V, grammar::Approve>);
        } else if constexpr (std::is_same_v<V, grammar::Pending>) {
          return planned_report(*command, format, dispatch::pending_lines);
        } else if constexpr (std::is_same_v<V, grammar::Status>) {
          return status::run_status(format);
        } else if constexpr (std::is_same_v<V, grammar::Snapshot>) {
          return snapshot::run(format);
        } else if constexpr (std::is_same_v<V, grammar::Shutdown>) {
          return status::run_shutdown();
        } else if constexpr (std::is_same_v<V, grammar::Mcp>) {
          // Standard output belongs to the protocol until the client closes
          // its end; only then is the report presented.
          auto served = tosk_mcp::serve_stdio();
          // An error from the MCP server loop is passed on. A normal end reports a bare Ok with no
          // output of its own.
          if (!served) return std::unexpected(std::move(served.error()));
          return report::Report{report::Ok{}};
        } else if constexpr (is_local_verb<V>) {
          return local_verb(verb, roles);
        } else if constexpr (std::is_same_v<V, grammar::Events>) {
          return events_stream(verb);
        } else if constexpr (std::is_same_v<V, grammar::Wait>) {
          return net::wait(*command, format);
        } else if constexpr (std::is_same_v<V, grammar::Inbox>) {
          return net::inbox(*command, format);
        } else if constexpr (std::is_same_v<V, grammar::Setup>) {
          return lifecycle::setup::perform({verb.server, verb.remember_login});
        } else if constexpr (std::is_same_v<V, grammar::Install>) {
          return lifecycle::install::run(format, verb.server);
        } else if constexpr (std::is_same_v<V, grammar::Uninstall>) {
          return lifecycle::uninstall::run();
        } else if constexpr (std::is_same_v<V, grammar::Config>) {
          return lifecycle::config::run(format);
        } else if constexpr (std::is_same_v<V, grammar::Hosts>) {
          return lifecycle::hosts::run(verb.command);
        } else if constexpr (std::is_same_v<V, grammar::Get>) {
          return lifecycle::prefs::run(format, verb.pref);
        } else if constexpr (std::is_same_v<V, grammar::Flash>) {
          return flash::run(format);
        } else if constexpr (std::is_same_v<V, grammar::Update>) {
          // The lambda captures its own copy of the arguments, so it holds no reference into the
          // command while the blocking task runs it.
          const auto args = verb.args;
          return blocking::run<report::Report>([args] { return lifecycle::update::run(args); }, "join update task");
        } else if constexpr (std::is_same_v<V, grammar::Cohorts>) {
          // The cohort subcommand is turned into an action first. A failure there is returned as
          // is, before cohorts::run is called.
          auto action = cohort_action(verb.command);
          if (!action) return std::unexpected(std::move(action.error()));
          return cohorts::run(format, std::move(*action));
        } else {
          return std::unexpected(not_available(*command));
        }
      },
      *command);
}

}  // namespace tosk_cli::dispatch
