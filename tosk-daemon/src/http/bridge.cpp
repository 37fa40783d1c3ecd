/*
 * Runs web requests as daemon commands under the web caller context and turns the outcomes into
 * JSON replies. api_cmd parses and screens a posted command, api_status runs Status, and both end
 * in dispatch.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/http/handlers.h"
#include "tosk_daemon/http/reply.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_daemon::http::bridge {

rt::Task<Reply> dispatch(std::shared_ptr<const WebState> ws, tosk_protocol::cmd::Cmd cmd) {
  // Built outside the co_await: g++ 12 destroys a co_await's temporaries
  // twice.
  auto running = dispatch::run_command(ws->state, caller::CallerCtx::web(), std::move(cmd));
  auto out = co_await std::move(running);
  // A failed command is still HTTP 200, with ok false and its code; only a result that cannot be
  // encoded gets 500.
  if (!out) co_return error_response(200, out.error().code, std::move(out.error().message));
  auto tree = tosk_protocol::to_json_value(*out);
  if (!tree) {
    co_return error_response(500, "encode", fmt::format("response does not encode as JSON: {}", tree.error().message()));
  }
  co_return json_response(200, nlohmann::json{{"ok", true}, {"result", std::move(*tree)}});
}

rt::Task<Reply> api_cmd(std::shared_ptr<const WebState> ws, std::string body) {
  auto cmd = tosk_protocol::cmd::Cmd::from_json(body);
  // A body that does not parse as a command gets 400 bad_cmd and is never dispatched.
  if (!cmd) co_return error_response(400, "bad_cmd", fmt::format("body is not a command: {}", cmd.error().display()));
  // These start, stop or describe a socket connection's stream; the cockpit
  // has /api/events instead. `attach_records` has a fixed reply and passes.
  namespace c = tosk_protocol::cmd;
  // Screened before dispatch, so these four never run for a web caller.
  if (cmd->is<c::Subscribe>() || cmd->is<c::Attach>() || cmd->is<c::Detach>() || cmd->is<c::Hello>()) {
    co_return error_response(400, "not_supported",
                             fmt::format("`{}` is connection-oriented; use /api/events for the stream", cmd->name()));
  }
  auto running = dispatch(std::move(ws), std::move(*cmd));
  co_return co_await std::move(running);
}

rt::Task<Reply> api_status(std::shared_ptr<const WebState> ws) {
  auto running = dispatch(std::move(ws), tosk_protocol::cmd::Cmd(tosk_protocol::cmd::Status{}));
  co_return co_await std::move(running);
}

}  // namespace tosk_daemon::http::bridge
