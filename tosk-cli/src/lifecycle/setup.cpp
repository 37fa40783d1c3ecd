/*
 * Runs first-time setup in three steps that only read and pass values along. perform loads the
 * config or its defaults and gathers the answers. plan_setup applies those answers to a copy of
 * the config and marks setup complete. apply then saves that copy and builds the report. Whether a
 * login exists is read from the loaded config before planning, so the plan never sees the token.
 */
#include "tosk_cli/lifecycle/setup.h"

#include "tosk_config/paths.h"

namespace tosk_cli::lifecycle::setup {

namespace run {

Answers gather_answers(const tosk_config::Config& cfg, const Options& opts, const tosk_config::Env& env) {
  // An explicit server option wins over the config's URL for this environment, and remember_login
  // passes through still optional.
  return Answers{opts.server ? *opts.server : cfg.server_url(env), opts.remember_login};
}

tosk_protocol::Result<report::Report> apply(const tosk_config::Config& cfg, bool signed_in,
                                            const tosk_config::Env& env) {
  std::vector<std::string> lines{"tosk setup"};
  // The config is saved before any report line is written, so a failed save returns only the
  // error, tagged "save config".
  if (auto saved = cfg.save(env); !saved) return std::unexpected(std::move(saved.error()).context("save config"));
  // Where it really went: TOSK_HOME may put it anywhere.
  lines.push_back("saved " + tosk_config::storage::config_path(env).string());
  if (!signed_in) lines.emplace_back("not signed in yet \xE2\x80\x94 run `tosk login` to sign in with GitHub");
  lines.emplace_back(
      "done \xE2\x80\x94 run `tosk` for a dashboard, or `tosk lobby join <thread-id>` to chat in a board thread");
  return report::lines_report(std::move(lines));
}

}  // namespace run

namespace plan {

tosk_protocol::Result<tosk_config::Config> plan_setup(tosk_config::Config cfg, const Answers& answers,
                                                      const tosk_config::Env& env) {
  if (auto ok = cfg.set_server(answers.server, env); !ok) return std::unexpected(std::move(ok.error()));
  // The stored preference changes only when the answer was given; an unset answer keeps the loaded
  // value.
  if (answers.remember_login) cfg.remember_login = *answers.remember_login;
  cfg.setup_complete = true;
  return cfg;
}

}  // namespace plan

tosk_protocol::Result<report::Report> perform(const Options& opts, const tosk_config::Env& env) {
  const auto cfg = tosk_config::Config::load_or_default(env);
  const auto answers = run::gather_answers(cfg, opts, env);
  // Only whether a login exists matters; the token goes at once.
  const bool signed_in = cfg.relay_token(env).has_value();
  // cfg is passed by value, so a failed set_server leaves the loaded config untouched and nothing
  // is saved.
  auto planned = plan::plan_setup(cfg, answers, env);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return run::apply(*planned, signed_in, env);
}

}  // namespace tosk_cli::lifecycle::setup
