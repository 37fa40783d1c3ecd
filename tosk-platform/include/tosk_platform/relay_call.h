// One JSON request to the relay's HTTPS interface, as sign-in and the quiet
// settings make it: the transport check first (plain http only with
// TOSK_INSECURE_TRANSPORT=1), a fresh client with a 10 s limit, no redirect
// followed, at most 1 MiB read, every status handed back. Blocks.
//
// Headers and body may hold secrets (a sign-in key, a bearer token): no
// error text and no log line here ever includes them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::relay_call {

using Json = nlohmann::json;

inline constexpr std::size_t body_cap = 1 << 20;

struct Reply {
  long status = 0;
  // The body as JSON; null when it was empty, unreadable or not JSON.
  Json body;
};

// `url` is the whole address; `post_body`, when given, is sent with POST.
// A transport failure: context "reach the relay".
tosk_protocol::Result<Reply> call(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                                  std::optional<std::string> post_body,
                                  const tosk_config::Env& env = tosk_config::Env::process());

// The reply's string member "error", when it has one.
std::optional<std::string> error_text(const Json& body);

}  // namespace tosk_platform::relay_call
