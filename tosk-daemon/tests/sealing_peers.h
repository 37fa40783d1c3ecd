// Devices of other users for the sealing tests: each with its own identity
// and prekey vault, grants made from that vault, and the relay's whois answer
// played by delivering the operation's reply.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_platform/identity.h"
#include "tosk_protocol/prekey.h"

namespace tosk_test {

// One device of a user: its keys and its vault.
struct PeerDevice {
  std::string nick;
  tosk_platform::identity::PeerIdentity id = tosk_platform::identity::ephemeral();
  std::unique_ptr<tosk_daemon::prekeys::PrekeyVault> vault = tosk_daemon::prekeys::PrekeyVault::in_memory();

  tosk_protocol::PeerKey key() const { return id.public_key; }
  tosk_daemon::relay_seal::Recipient me() const { return {nick, id.public_key}; }

  // A grant as the relay hands it out: signed prekey and, when `one_time`,
  // the next one-time key of the last bundle, each once (a bundle is minted
  // when none is left).
  tosk_protocol::PrekeyGrant grant(bool one_time = true) {
    if (!bundle || bundle->one_time.empty()) bundle = *vault->mint_bundle(id.public_key, id.signing_key());
    const auto& b = *bundle;
    tosk_protocol::PrekeyGrant g{b.device_key, b.signed_prekey, b.signed_prekey_sig, b.sign_key, std::nullopt};
    if (one_time) {
      g.one_time = b.one_time.front();
      bundle->one_time.erase(bundle->one_time.begin());
    }
    return g;
  }
  std::optional<tosk_protocol::PrekeyBundle> bundle;  // what the relay holds

  std::optional<tosk_daemon::relay_seal::Opened> open(std::string_view relay_from, const tosk_protocol::SealedDm& env,
                                                      tosk_protocol::SealedChannel allowed =
                                                          tosk_protocol::SealedChannel::Dm) {
    auto opened = refusal_or_open(relay_from, env, allowed);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  std::expected<tosk_daemon::relay_seal::Opened, tosk_daemon::relay_seal::Refusal> refusal_or_open(
      std::string_view relay_from, const tosk_protocol::SealedDm& env,
      tosk_protocol::SealedChannel allowed = tosk_protocol::SealedChannel::Dm) {
    return tosk_daemon::relay_seal::open_checked(id.secret, *vault, me(), relay_from, allowed, env);
  }
};

// Waits for the next relay round trip of `st` and answers it with `reply`.
inline tosk_daemon::rt::Task<void> answer_whois(std::shared_ptr<tosk_daemon::state::DaemonState> st,
                                                tosk_daemon::state::types::WhoisOpReply reply) {
  using namespace std::chrono_literals;
  while (st->pending_ops.size() == 0) (void)co_await tosk_daemon::rt::sleep_for(1ms);
  const tosk_protocol::signaling::OpId op{st->pending_ops.ids().front()};
  (void)co_await st->deliver_op_reply(op, std::move(reply));
}

inline tosk_daemon::state::types::WhoisOpReply whois_reply(bool online, std::vector<tosk_protocol::PeerKey> devices,
                                                           std::optional<tosk_protocol::PrekeyGrant> grant) {
  tosk_daemon::state::types::WhoisOpReply r;
  r.online = online;
  r.device_keys = std::move(devices);
  r.prekey = std::move(grant);
  return r;
}

}  // namespace tosk_test
