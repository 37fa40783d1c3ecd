// One request of the client to the relay's HTTPS interface (cohorts, signed
// board writes, key binding): the transport check before anything is sent,
// 10 s for the whole request, no redirect followed (a token or signature
// must not travel elsewhere), every status handed back with its body as
// text. Blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::relay_https {

struct Reply {
  long status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// `base` with every trailing "/" removed.
std::string trim_base(std::string_view base);

// GET without a body, POST with one. A transport failure: context
// "GET {url}" or "POST {url}". Headers never reach an error text.
tosk_protocol::Result<Reply> call(const std::string& url, Headers headers, std::optional<std::string> post_body,
                                  const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::relay_https
