// `tosk setup`: first-time settings written without the daemon. Nothing is
// read from the terminal. Blocks on the settings file.
#pragma once

#include <optional>
#include <string>

#include "tosk_cli/report/report.h"
#include "tosk_config/config.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lifecycle::setup {

struct Options {
  std::optional<std::string> server;
  std::optional<bool> remember_login;
};

struct Answers {
  std::string server;
  std::optional<bool> remember_login;
};

namespace run {
// The given server, else the relay URL in force (`Config::server_url`).
Answers gather_answers(const tosk_config::Config& cfg, const Options& opts,
                       const tosk_config::Env& env = tosk_config::Env::process());
// Saves `cfg` and reports; `signed_in` drops the sign-in hint.
tosk_protocol::Result<report::Report> apply(const tosk_config::Config& cfg, bool signed_in,
                                            const tosk_config::Env& env = tosk_config::Env::process());
}  // namespace run

namespace plan {
// The settings as they will be saved: the server through the transport
// check (its refusal is returned, `cfg` untouched), the login choice when
// given, setup marked complete.
tosk_protocol::Result<tosk_config::Config> plan_setup(tosk_config::Config cfg, const Answers& answers,
                                                      const tosk_config::Env& env = tosk_config::Env::process());
}  // namespace plan

// The dispatcher's sequence: load, gather, ask for a token, plan, apply.
tosk_protocol::Result<report::Report> perform(const Options& opts,
                                              const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::lifecycle::setup
