/*
 * Routes each parsed request to its reply. Every request must first pass the Host and Origin
 * checks. A path (without its query) that matches an API route then needs the token before its
 * method is compared, so a wrong-method request without a token gets 401, not 405. Any other path
 * is served as a static asset, for GET only.
 */
#include <array>
#include <boost/asio/this_coro.hpp>

#include "tosk_daemon/http/assets.h"
#include "tosk_daemon/http/auth.h"
#include "tosk_daemon/http/handlers.h"
#include "tosk_daemon/http/reply.h"
#include "tosk_daemon/http/serve.h"

namespace tosk_daemon::http {

namespace {

struct ApiRoute {
  std::string_view method;
  std::string_view path;
};

// Each path appears once and must also have a branch in api_handler.
constexpr std::array<ApiRoute, 7> api_routes{{{"POST", "/api/cmd"},
                                              {"GET", "/api/status"},
                                              {"GET", "/api/events"},
                                              {"POST", "/api/login/redeem"},
                                              {"POST", "/api/update/check"},
                                              {"POST", "/api/restart"},
                                              {"GET", "/api/version"}}};

rt::Task<Reply> api_handler(std::shared_ptr<const WebState> ws, std::string_view path, std::string body) {
  if (path == "/api/cmd") co_return co_await bridge::api_cmd(std::move(ws), std::move(body));
  if (path == "/api/status") co_return co_await bridge::api_status(std::move(ws));
  // The empty reply flagged as an event stream tells the connection code to write the stream
  // itself.
  if (path == "/api/events") co_return Reply{200, "text/event-stream", {}, true, {}};
  if (path == "/api/login/redeem") co_return co_await login::api_login_redeem(std::move(ws), std::move(body));
  if (path == "/api/update/check") co_return co_await mgmt::api_update_check(std::move(ws));
  if (path == "/api/restart") {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return mgmt::api_restart(ex);
  }
  // Every path not matched above lands here, so a new route without its own branch would answer
  // with the version report.
  co_return mgmt::api_version();
}

}  // namespace

rt::Task<Reply> route(std::shared_ptr<const WebState> ws, Request req) {
  if (auto refused = auth::require_local_host(req, ws->port)) co_return std::move(*refused);
  if (auto refused = auth::require_same_origin(req)) co_return std::move(*refused);
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  for (const auto& r : api_routes) {
    if (r.path != path) continue;
    if (auto refused = auth::require_token(ws->token, req)) co_return std::move(*refused);
    if (req.method != r.method) co_return auth::plain(405, "method not allowed");
    co_return co_await api_handler(std::move(ws), r.path, std::move(req.body));
  }
  if (req.method != "GET") co_return auth::plain(405, "method not allowed");
  // The full target is passed on; serve_asset strips the query itself.
  co_return assets::serve_asset(*ws, req.target);
}

}  // namespace tosk_daemon::http
