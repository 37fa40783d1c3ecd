/*
 * Makes one request to a relay and parses the reply as JSON, after checking the URL against the
 * transport-security rules. Each request times out after 10 seconds, never follows a redirect, and
 * allows plain http only when the update settings permit it. A body that is not valid JSON is
 * returned as null rather than as an error, so callers decide from the status.
 */
#include "tosk_platform/relay_call.h"

#include "tosk_config/config.h"
#include "tosk_platform/http.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/crypto/secret.h"

namespace tosk_platform::relay_call {

tosk_protocol::Result<Reply> call(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                                  std::optional<std::string> post_body, const tosk_config::Env& env) {
  if (auto ok = tosk_config::check_transport_security(url, env); !ok) return std::unexpected(std::move(ok.error()));
  http::Options opts;
  opts.total_timeout = http::Seconds(10);
  opts.allow_http = update::allow_plain_http(env);
  // A redirect could carry the key or token to another host.
  opts.max_redirects = 0;
  http::Request req{url, std::move(headers), std::move(post_body)};
  auto res = http::send(req, opts, body_cap);
  // A sign-in key in the body is not left behind in freed memory.
  if (req.post_body) tosk_protocol::crypto::secret_detail::wipe(req.post_body->data(), req.post_body->size());
  if (!res) return std::unexpected(std::move(res.error()).context("reach the relay"));
  Reply out;
  out.status = res->status;
  // With exceptions off, bad input yields a discarded value instead of throwing.
  out.body = Json::parse(res->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

std::optional<std::string> error_text(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tosk_platform::relay_call
