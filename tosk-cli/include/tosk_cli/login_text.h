// The client-side pieces of signing in without the daemon: the
// instructions a bare `tosk login` prints, and the redemption of a pasted
// sign-in key on a thread of its own. The key never reaches a line or an
// error here.
#pragma once

#include <string_view>

#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_platform/signin.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::login {

// Seven lines; the second names the web site of the relay in use
// (TOSK_SERVER, else the configured one, else the built-in one).
report::Report instructions(const tosk_config::Env& env = tosk_config::Env::process());

// Redeems `key` with the device label built from "cli"; a crash of the task
// is "join redeem task: …". Blocks.
tosk_protocol::Result<tosk_platform::signin::Redeemed> redeem_task(
    std::string_view key, const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::login
