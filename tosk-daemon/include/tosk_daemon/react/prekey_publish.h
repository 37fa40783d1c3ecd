// Publishing this device's prekey bundle to the relay: at every sign-in, and
// again when a one-time key a message just used may still be listed there
// (the sign-in carried it again before its message arrived), so the relay
// does not hand it to a second sender whose message could not open.
#pragma once

#include <memory>

#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react {

// Makes a bundle (`PrekeyVault::mint_bundle`) and queues it to the relay; a
// bundle that cannot be made is logged and nothing is sent (the relay keeps
// the last one, whose keys the vault still holds).
rt::Task<void> publish_prekeys(std::shared_ptr<state::DaemonState> st, prekeys::PrekeyVault::BundleFor why);

// Retires the one-time key `key` of a kept message, publishing a correction
// when the vault asks for one.
void retire_one_time(const std::shared_ptr<state::DaemonState>& st, const tosk_protocol::PeerKey& key);

}  // namespace tosk_daemon::react
