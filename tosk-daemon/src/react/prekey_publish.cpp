/*
 * Mints a signed prekey bundle from the daemon state and queues it for the relay as a client
 * message; a failed mint is logged, and nothing is sent. Retiring a one-time prekey starts a
 * detached republish marked as a correction, so the relay's listing catches up. This happens only
 * when the vault reports the key as retired.
 */
#include "tosk_daemon/react/prekey_publish.h"

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::react {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::signaling::ClientMsg;

rt::Task<void> publish_prekeys(std::shared_ptr<state::DaemonState> st, prekeys::PrekeyVault::BundleFor why) {
  const tosk_protocol::PeerKey me = st->our_peer_key();
  ClientMsg bundle;
  {
    // The signing key copy is wiped when this scope ends.
    const auto signing = st->room_signing_key();
    auto minted = st->prekeys->mint_bundle(me, signing, prekeys::now_unix_secs(), why);
    if (!minted) {
      log::warn("no prekey bundle published", {{"error", minted.error().message()}});
      co_return;
    }
    bundle = ClientMsg(client::PrekeyBundleMsg{std::move(*minted)});
  }
  (void)co_await st->enqueue(std::move(bundle));
}

void retire_one_time(const std::shared_ptr<state::DaemonState>& st, const tosk_protocol::PeerKey& key) {
  // A false answer from the vault means nothing changed, so nothing is republished.
  if (!st->prekeys->retire_one_time(key)) return;
  log::info("a one-time prekey the relay may still list was used; publishing the bundle again");
  rt::spawn_detached(st->executor, publish_prekeys(st, prekeys::PrekeyVault::BundleFor::correction),
                     "publishing a corrected prekey bundle failed");
}

}  // namespace tosk_daemon::react
