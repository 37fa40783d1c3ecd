#include "tosk_daemon/state/daemon_state.h"

#include "tosk_config/paths.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {

namespace storage = tosk_config::storage;

std::string_view relay_state_name(RelayLinkState s) {
  switch (s) {
    case RelayLinkState::Down: return "down";
    case RelayLinkState::Reconnecting: return "reconnecting";
    case RelayLinkState::Connected: return "connected";
    case RelayLinkState::Updating: return "updating";
  }
  return "down";
}

DaemonState::DaemonState(Key, rt::Executor ex, tosk_config::Config cfg,
                         std::shared_ptr<const PeerIdentity> id,
                         std::shared_ptr<rt::Broadcast<WireEvent>> ev, tosk_config::Env e)
    : env(std::move(e)),
      executor(std::move(ex)),
      quiet(executor, false),
      identity(std::move(id)),
      relay_state(executor, RelayLinkState::Down),
      events(std::move(ev)),
      lobby(executor),
      focus(executor),
      lobby_error(executor, std::nullopt),
      rooms_dir(storage::rooms_dir(env)),
      inbox_dir(storage::inbox_dir(env)),
      contacts_path(std::nullopt),
      policy(policy::PolicyEngine::load(storage::policy_path(env))),
      approvals(std::make_shared<policy::pending::PendingApprovals>()),
      cfg_(std::move(cfg)) {}

std::shared_ptr<DaemonState> DaemonState::create(rt::Executor ex, tosk_config::Config cfg,
                                                 std::shared_ptr<const PeerIdentity> identity,
                                                 std::shared_ptr<rt::Broadcast<WireEvent>> events,
                                                 tosk_config::Env env) {
  auto st = std::make_shared<DaemonState>(Key{}, std::move(ex), std::move(cfg), std::move(identity),
                                          std::move(events), std::move(env));
  for (auto& [nick, contact] : tosk_config::contacts::load(st->env)) {
    st->contacts.insert(nick, std::move(contact));
  }
  st->last_seen.insert(st->identity->public_key, tosk_mesh::host::now_ms());
  return st;
}

std::expected<tosk_protocol::PeerRecord, cmd::CmdErr> DaemonState::peer_record_now() const {
  auto raw = our_nick();
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto nick = tosk_protocol::Nick::try_new(*raw);
  if (!nick) return std::unexpected(cmd::CmdErr("bad_nick", tosk_protocol::display(nick.error())));
  return tosk_protocol::PeerRecord{std::move(*nick), identity->public_key, tosk_protocol::now_secs()};
}

}  // namespace tosk_daemon::state
