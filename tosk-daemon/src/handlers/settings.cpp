// Focus, the quiet flag, preferences and the relay's per-nick door policy.
#include "tosk_daemon/handlers/settings.h"

#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/cmd_rules.h"

namespace tosk_daemon::handlers {

namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;
using StatePtr = std::shared_ptr<state::DaemonState>;

namespace {

cmd::CmdErr cmd_err_of(const tosk_protocol::Error& e) { return cmd::CmdErr(e.code(), e.message()); }

// A room text names a room when the registry holds it or it is the lobby
// joined now; anything else is taken as a peer's nick.
rt::Task<state::types::FocusTarget> focus_target_for(StatePtr st, tosk_protocol::cmd::Target target) {
  if (target.is_peer()) co_return state::types::FocusTarget::peer(target.text());
  const std::string room = target.text();
  bool known = st->rooms.entry(room).has_value();
  if (!known) {
    const auto lobby_room = co_await st->lobby.active_room_id();
    known = lobby_room == room;
  }
  if (known) co_return state::types::FocusTarget::room(room);
  co_return state::types::FocusTarget::peer(room);
}

// The token and the relay for the door-policy calls. The URL is the one the
// daemon dials, never a settings server that TOSK_SERVER overrides: the
// bearer token must not go to another host.
struct QuietAccess {
  std::string token;
  std::string relay_url;
  std::shared_ptr<state::hooks::QuietSettingsClient> client;
};

std::expected<QuietAccess, cmd::CmdErr> quiet_access(const state::DaemonState& st) {
  std::optional<std::string> token = st.relay_token();
  if (!token) {
    return std::unexpected(
        cmd::CmdErr("auth_required", "not signed in — quiet mode is per nick, and this machine has no credential"));
  }
  auto url = st.cfg().relay_ws_url(st.env);
  if (!url) return std::unexpected(cmd::CmdErr("relay", fmt::format("no usable relay url: {}", url.error().message())));
  auto client = st.quiet_client.get();
  if (!client || !*client) return std::unexpected(cmd::CmdErr("relay", "quiet settings client not built yet"));
  return QuietAccess{std::move(*token), std::move(*url), std::move(*client)};
}

// A pool job that never ran is ours ("internal"); anything else the relay's.
cmd::CmdErr quiet_call_failed(const tosk_protocol::Error& e) {
  return cmd::CmdErr(e.code() == "internal" ? "internal" : "relay", e.message());
}

rt::Task<dispatch::Outcome> quiet_fetch(QuietAccess access) {
  std::string url = access.relay_url;
  std::string token = access.token;
  auto got = co_await access.client->get(std::move(url), std::move(token));
  if (!got) co_return std::unexpected(quiet_call_failed(got.error()));
  co_return CmdResponse(resp::QuietPolicy{std::move(*got)});
}

}  // namespace

rt::Task<dispatch::Outcome> handle(StatePtr st, c::Focus cmd) {
  auto target = co_await focus_target_for(st, std::move(cmd.target));
  std::optional<state::types::FocusTarget> focus = target;
  co_await st->set_focus(std::move(focus));
  co_return CmdResponse(resp::Focused{tosk_protocol::FocusResponse{true, target.to_record()}});
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::Quiet cmd) {
  const bool on = tosk_protocol::cmd::quiet_on(cmd.on);
  {
    auto flag = co_await st->quiet.lock();
    *flag = on;
  }
  co_return CmdResponse(resp::QuietSet{on});
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::PrefsSet cmd) {
  const auto& patch = cmd.patch;
  const bool changes = patch.server || patch.remember_login || patch.dm_relay || patch.agent_events;
  if (changes) {
    // Saved unchecked, a refused server would stop the next daemon start,
    // and one too long for config.dat would cost every setting.
    if (patch.server) {
      if (auto ok = tosk_config::check_server(*patch.server, st->env); !ok) {
        co_return std::unexpected(cmd::CmdErr("config", ok.error().message()));
      }
    }
    st->update_cfg([&](tosk_config::Config& cfg) { cfg.apply_patch(patch); });
    if (auto saved = st->cfg().save(st->env); !saved) {
      co_return std::unexpected(cmd::CmdErr("config", saved.error().message()));
    }
    if (patch.agent_events) {
      if (auto sync = st->agent_host_sync.get(); sync && *sync) (*sync)->start();
    }
  }
  resp::PrefsSet out;
  out.server = st->cfg().server_url(st->env);
  co_return CmdResponse(std::move(out));
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::QuietPolicyGet) {
  auto access = quiet_access(*st);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto done = co_await quiet_fetch(std::move(*access));
  co_return done;
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::QuietPolicySet cmd) {
  if (auto ok = tosk_protocol::cmd::check_quiet_setting(cmd.axis, cmd.value); !ok) {
    co_return std::unexpected(cmd_err_of(ok.error()));
  }
  auto nick = st->nick();
  if (!nick || nick->empty()) {
    co_return std::unexpected(cmd::CmdErr("auth_required", "this machine has no nick to set a door on"));
  }
  auto access = quiet_access(*st);
  if (!access) co_return std::unexpected(std::move(access.error()));
  std::string url = access->relay_url;
  std::string token = access->token;
  std::string who = *nick;
  auto set = co_await access->client->set(std::move(url), std::move(token), std::move(who), std::move(cmd.axis),
                                          std::move(cmd.value));
  if (!set) co_return std::unexpected(quiet_call_failed(set.error()));
  auto done = co_await quiet_fetch(std::move(*access));
  co_return done;
}

}  // namespace tosk_daemon::handlers
