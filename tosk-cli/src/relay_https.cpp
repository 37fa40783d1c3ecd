/*
 * Makes single HTTP calls to the relay for the CLI. Each call is checked against transport rules
 * first and uses fixed options: ten seconds in total and no redirects.
 */
#include "tosk_cli/relay_https.h"

#include "tosk_config/config.h"
#include "tosk_platform/http.h"
#include "tosk_platform/update/source.h"

namespace tosk_cli::relay_https {

std::string trim_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

tosk_protocol::Result<Reply> call(const std::string& url, Headers headers, std::optional<std::string> post_body,
                                  const tosk_config::Env& env) {
  // The URL is checked against transport security before any request is built.
  if (auto ok = tosk_config::check_transport_security(url, env); !ok) return std::unexpected(std::move(ok.error()));
  namespace http = tosk_platform::http;
  http::Options opts;
  opts.total_timeout = http::Seconds(10);
  opts.allow_http = tosk_platform::update::allow_plain_http(env);
  opts.max_redirects = 0;
  const std::string what = (post_body ? "POST " : "GET ") + url;
  auto res = http::send(http::Request{url, std::move(headers), std::move(post_body)}, opts, 1 << 20);
  if (!res) return std::unexpected(std::move(res.error()).context(what));
  return Reply{res->status, std::move(res->body)};
}

}  // namespace tosk_cli::relay_https
