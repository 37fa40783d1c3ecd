// The cockpit's API handlers: the JSON command bridge, sign-in, version,
// update check and restart. Each takes the shared state and the request body
// and gives one reply.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "tosk_daemon/http/web.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/cmd.h"

namespace tosk_daemon::http {

namespace bridge {
// Runs one command as the web caller: 200 with {ok, result} or the command's
// error envelope.
rt::Task<Reply> dispatch(std::shared_ptr<const WebState> ws, tosk_protocol::cmd::Cmd cmd);
// POST /api/cmd: one `Cmd` in its JSON form.
rt::Task<Reply> api_cmd(std::shared_ptr<const WebState> ws, std::string body);
// GET /api/status.
rt::Task<Reply> api_status(std::shared_ptr<const WebState> ws);
}  // namespace bridge

namespace login {
// POST /api/login/redeem {key}: redeems the key with the relay, then logs
// the daemon in. The key is never logged or echoed.
rt::Task<Reply> api_login_redeem(std::shared_ptr<const WebState> ws, std::string body);
}  // namespace login

namespace mgmt {
// {ok, staged, update, version}.
nlohmann::json version_reply();
Reply api_version();
// Waits for one update check against the relay in force.
rt::Task<Reply> api_update_check(std::shared_ptr<const WebState> ws);
// Answers at once; re-executes the daemon 300 ms later.
Reply api_restart(rt::Executor ex);
}  // namespace mgmt

}  // namespace tosk_daemon::http
