// Settings, the relay session token and signing in and out. The settings,
// token and flux mutexes are held for one copy or one change each, never
// together, and never while a file is written; the sign-in mutex is held
// over a whole sign-in or sign-out so two never interleave their steps.
#include "tosk_config/credentials.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

tosk_config::Config DaemonState::cfg() const {
  std::lock_guard lock(cfg_mu_);
  return cfg_;
}

std::optional<std::string> DaemonState::nick() const {
  std::lock_guard lock(cfg_mu_);
  return cfg_.nick;
}

std::expected<std::string, cmd::CmdErr> DaemonState::our_nick() const {
  auto n = nick();
  if (!n) return std::unexpected(cmd::CmdErr("no_nick", "no local nick set"));
  return std::move(*n);
}

std::string DaemonState::nick_or_anon() const { return nick().value_or("anon"); }

std::optional<std::string> DaemonState::session_token() const {
  std::lock_guard lock(token_mu_);
  return session_token_;
}

void DaemonState::set_session_token(std::optional<std::string> token) {
  std::lock_guard lock(token_mu_);
  if (token) signed_out_ = false;
  session_token_ = std::move(token);
}

std::optional<std::string> DaemonState::relay_token() const {
  {
    std::lock_guard lock(token_mu_);
    if (session_token_) return session_token_;
    if (signed_out_) return std::nullopt;
  }
  return cfg().relay_token(env);
}

tosk_protocol::Status DaemonState::sign_in(std::string_view nick, std::string_view token) {
  // Stored as the relay and every peer spell it: a capital kept here would
  // name the inbox folder and refuse mail sealed to the lower-case nick.
  auto normal = tosk_protocol::Nick::try_new(nick);
  std::string name = normal ? normal->str() : std::string(nick);
  std::lock_guard whole(sign_in_mu_);
  update_cfg([&](tosk_config::Config& c) { c.set_nick(name); });
  set_session_token(std::string(token));
  backlog.clear_all();
  deliveries.clear_all();
  if (auto saved = cfg().save(env); !saved) {
    return std::unexpected(std::move(saved.error()).context("save settings"));
  }
  // Read again: the settings may have changed since the save.
  if (cfg().remember_login) {
    if (auto stored = tosk_config::credentials::save(name, token, env); !stored) {
      return std::unexpected(std::move(stored.error()).context("store login"));
    }
    return {};
  }
  tosk_config::credentials::clear(env);
  return {};
}

tosk_protocol::Status DaemonState::sign_out() {
  std::lock_guard whole(sign_in_mu_);
  update_cfg([](tosk_config::Config& c) { c.set_nick(std::nullopt); });
  {
    std::lock_guard lock(token_mu_);
    session_token_.reset();
    signed_out_ = true;
  }
  backlog.clear_all();
  deliveries.clear_all();
  tosk_config::credentials::clear(env);
  if (auto saved = cfg().save(env); !saved) {
    return std::unexpected(std::move(saved.error()).context("save settings"));
  }
  return {};
}

std::optional<tosk_protocol::u128> DaemonState::flux() const {
  std::lock_guard lock(flux_mu_);
  return flux_;
}

void DaemonState::set_flux(std::optional<tosk_protocol::u128> v) {
  std::lock_guard lock(flux_mu_);
  flux_ = v;
}

}  // namespace tosk_daemon::state
