/*
 * Handles the cockpit's sign-in. A posted key is redeemed on the blocking pool under the "cockpit"
 * label. A Login command with the redeemed nick and token then runs as a trusted caller. Failures
 * of either step are HTTP 200 with ok false; a bad body is 400, and an exception from the blocking
 * job is 500.
 */
#include <nlohmann/json.hpp>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/http/handlers.h"
#include "tosk_daemon/http/reply.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/signin.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::http::login {

namespace {

constexpr std::string_view bad_body_text = "body must be {key}";

// Parsing never throws. The key must be a string with at least one non-whitespace character:
// {"key":" ab \n"} gives "ab" and {"key":"  "} gives none.
std::optional<std::string> key_of(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("key");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  const auto* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

rt::Task<Reply> api_login_redeem(std::shared_ptr<const WebState> ws, std::string body) {
  auto key = key_of(body);
  if (!key) co_return bridge::error_response(400, "bad_body", bad_body_text);
  // Starts as an error and is replaced by the awaited job's result.
  tosk_protocol::Result<tosk_platform::signin::Redeemed> redeemed =
      std::unexpected(tosk_protocol::Error("internal", "not run"));
  try {
    // The key is moved into the job and the environment is copied, so the job owns both while it
    // runs off the I/O thread.
    auto job = rt::run_blocking([k = std::move(*key), env = ws->state->env] {
      return tosk_platform::signin::redeem(k, "cockpit", env);
    });
    redeemed = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return bridge::error_response(500, "join", std::string(e.what()));
  }
  if (!redeemed) co_return bridge::error_response(200, "login_failed", redeemed.error().message());
  // Signing in is the user's own act in the page: past the policy's rules
  // for unlabelled callers, as an approved command is.
  // Built outside the co_await: g++ 12 destroys a co_await's temporaries
  // twice.
  auto login = dispatch::run_command(ws->state, caller::CallerCtx::trusted(),
                                     tosk_protocol::cmd::Cmd(tosk_protocol::cmd::Login{redeemed->nick, redeemed->token}));
  auto out = co_await std::move(login);
  if (!out) co_return bridge::error_response(200, out.error().code, std::move(out.error().message));
  co_return bridge::json_response(
      200, nlohmann::json{{"class", redeemed->klass}, {"done", true}, {"nick", redeemed->nick}, {"ok", true}});
}

}  // namespace tosk_daemon::http::login
