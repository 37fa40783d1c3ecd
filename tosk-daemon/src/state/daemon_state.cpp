#include "tosk_daemon/state/daemon_state.h"

#include <algorithm>

#include "tosk_config/paths.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {

namespace storage = tosk_config::storage;

namespace {

// TOSK_HOME/cache, else XDG_CACHE_HOME/tosk, else HOME/.cache/tosk.
std::optional<std::filesystem::path> cache_dir(const tosk_config::Env& env) {
  if (auto home = env.get("TOSK_HOME")) return std::filesystem::path(*home) / "cache";
  if (auto xdg = env.get("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "tosk";
  if (auto home = env.get("HOME")) return std::filesystem::path(*home) / ".cache" / "tosk";
  return std::nullopt;
}

// A signed-prekey file that exists but cannot be read is reported and left
// alone: replacing it would silently cut off peers holding bundles made from
// it. The daemon then runs on a key kept in memory only, which it never
// publishes.
std::unique_ptr<prekeys::PrekeyVault> load_prekeys(const tosk_config::Env& env) {
  const auto path = storage::signed_prekey_path(env);
  auto vault = prekeys::PrekeyVault::load_or_create_at(path, prekeys::now_unix_secs(), env);
  if (vault) return std::move(*vault);
  tosk_protocol::log::error("cannot read signed-prekey.dat; using a key held in memory only",
                            {{"path", path.string()}, {"error", vault.error().message()}});
  return prekeys::PrekeyVault::unsaved();
}

}  // namespace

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
                         std::shared_ptr<rt::Broadcast<WireEvent>> ev, tosk_config::Env e,
                         std::unique_ptr<prekeys::PrekeyVault> vault)
    : env(std::move(e)),
      executor(std::move(ex)),
      quiet(executor, false),
      identity(std::move(id)),
      relay_tx(net::relay::tx::RelayTx::disconnected(executor)),
      relay_state(executor, RelayLinkState::Down),
      events(std::move(ev)),
      lobby(executor),
      outbox(outbox::RelayOutbox::create(executor)),
      prekeys(std::move(vault)),
      focus(executor),
      outgoing_dms(storage::tosk_dir(env) / "outgoing"),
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
  auto vault = load_prekeys(env);
  auto st = std::make_shared<DaemonState>(Key{}, std::move(ex), std::move(cfg), std::move(identity),
                                          std::move(events), std::move(env), std::move(vault));
  st->load_contacts();
  st->last_seen.insert(st->identity->public_key, tosk_mesh::host::now_ms());
  // Kept on disk: a relay must not get an opened message accepted again by
  // offering it after a restart. A file that cannot be read is left for the
  // user to look at, never replaced by an empty one.
  const auto nonces_path = storage::tosk_dir(st->env) / "sealed-nonces.dat";
  const auto sealer_of = [raw = st.get()](const tosk_protocol::ByteArray<32>& sender) { return raw->sealer_of(sender); };
  if (auto kept = st->sealed_nonces.persist_to(nonces_path, st->env, sealer_of); !kept) {
    tosk_protocol::log::error(
        "cannot read sealed-nonces.dat; messages opened before this start could be accepted again, and those "
        "opened from now on are remembered until the daemon stops only",
        {{"path", nonces_path.string()}, {"error", kept.error().message()}});
  }
  transfers::reload_transfers(cache_dir(st->env), st->transfers);
  // Direct messages left on their way are known by their time stamps: a
  // new one must never get the id of one of them, however the clock moved.
  st->raise_send_floor(st->outgoing_dms.latest_ts());
  st->acking_devices.persist_to(storage::tosk_dir(st->env) / "acking-devices.dat", st->env);
  return st;
}

tosk_protocol::TimestampMs DaemonState::next_send_ts() {
  const tosk_protocol::TimestampMs now = tosk_protocol::now_ms();
  tosk_protocol::TimestampMs last = last_send_ts_.load(std::memory_order_relaxed);
  tosk_protocol::TimestampMs next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!last_send_ts_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

void DaemonState::raise_send_floor(tosk_protocol::TimestampMs ts) {
  tosk_protocol::TimestampMs last = last_send_ts_.load(std::memory_order_relaxed);
  while (last < ts && !last_send_ts_.compare_exchange_weak(last, ts, std::memory_order_relaxed)) {
  }
}

std::expected<tosk_protocol::PeerRecord, cmd::CmdErr> DaemonState::peer_record_now() const {
  auto raw = our_nick();
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto nick = tosk_protocol::Nick::try_new(*raw);
  if (!nick) return std::unexpected(cmd::CmdErr("bad_nick", tosk_protocol::display(nick.error())));
  return tosk_protocol::PeerRecord{std::move(*nick), identity->public_key, tosk_protocol::now_secs()};
}

}  // namespace tosk_daemon::state
