// Opening the cockpit in a browser for `tosk web`.
#pragma once

#include <string>

#include "tosk_config/env.h"

namespace tosk_cli::web {

// Starts BROWSER (one program name, when set and non-empty), else xdg-open,
// else open, with `url` as the only argument, the null device on its
// standard streams, not waited for. No shell is involved. True when one
// started.
bool open_browser(const std::string& url, const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::web
