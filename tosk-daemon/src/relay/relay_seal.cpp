// The sending side of sealing: one inner per device, version 2 where the
// relay granted prekeys, and the fan-out over a nick's devices.
#include "tosk_daemon/relay/relay_seal.h"

#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/prekey.h"

namespace tosk_daemon::relay_seal {

namespace log = tosk_protocol::log;
namespace crypto = tosk_protocol::crypto;
namespace sealed = tosk_protocol::sealed;
namespace client = tosk_protocol::signaling::client;
using state::DaemonState;

std::optional<SealedDm> seal_envelope(const crypto::X25519Secret& own, const PeerKey& recipient,
                                      const SealedInner& inner) {
  auto boxed = sealed::seal_envelope(inner, own, recipient);
  if (!boxed) return std::nullopt;
  return std::move(*boxed);
}

std::optional<SealedDm> seal_cast(const crypto::X25519Secret& own, std::string from, std::string to,
                                  const PeerKey& device, Bytes body) {
  const auto inner =
      sealed::plain(sealed::Header{std::move(from), std::move(to), device, SealedChannel::Cast, tosk_protocol::now_ms()},
                    std::move(body));
  return seal_envelope(own, device, inner);
}

std::expected<SealedInner, GrantRefused> forward_secret_inner(DaemonState& st, const crypto::X25519Secret& own,
                                                              std::string from, std::string to,
                                                              const PeerKey& device, tosk_protocol::TimestampMs ts,
                                                              tosk_protocol::ByteView payload,
                                                              const std::optional<PrekeyGrant>& grant) {
  sealed::Header head{std::move(from), std::move(to), device, SealedChannel::Dm, ts};
  if (!grant) return sealed::plain(std::move(head), Bytes(payload.begin(), payload.end()));

  const auto refuse = [&] {
    log::warn("the relay's prekey grant is not authentic for this device; refusing to send rather than "
              "downgrading to v1",
              {{"nick", head.to}, {"device", device.to_hex()}});
    return std::unexpected(GrantRefused{});
  };
  // A grant for another device than the one sealed to would bind the body
  // to keys that device never signed.
  if (grant->device_key != device) return refuse();
  const auto pinned = st.pinned_sign_key(head.to, device);
  if (auto ok = tosk_protocol::prekey::verify_grant(*grant, pinned); !ok) {
    if (ok.error().code() == "sign_key_mismatch") {
      log::warn("prekey grant signed by an unexpected key; refusing to use it",
                {{"nick", head.to}, {"device", device.to_hex()}});
    }
    return refuse();
  }
  std::string to_nick = head.to;
  auto inner = sealed::forward_secret(std::move(head), payload, own, *grant);
  if (!inner) return refuse();
  st.pin_sign_key(to_nick, device, grant->sign_key);
  return std::move(*inner);
}

namespace {

struct Devices {
  std::vector<PeerKey> keys;
  Presence presence = Presence::unknown;
  std::optional<PrekeyGrant> grant;
};

// The relay's view of the nick's devices, or the cached keys when it does
// not answer (its error is not reported: the cached keys still serve).
rt::Task<Devices> devices_of(std::shared_ptr<DaemonState> st, std::string nick,
                             std::chrono::steady_clock::duration limit) {
  Devices out;
  tosk_protocol::signaling::ClientMsg ask(client::Whois{nick});
  std::string label = "Whois";
  auto reply = co_await st->roundtrip<state::types::WhoisOpReply>(std::move(ask), limit, std::move(label));
  if (!reply) {
    out.keys = st->peer_keys_for_nick(nick);
    co_return out;
  }
  if (!reply->device_keys.empty()) {
    out.keys = std::move(reply->device_keys);
  } else if (reply->peer_key) {
    out.keys.push_back(*reply->peer_key);
  } else if (auto cached = st->peer_key_for_nick(nick)) {
    out.keys.push_back(*cached);
  }
  out.presence = reply->online ? Presence::online : Presence::offline;
  out.grant = std::move(reply->prekey);
  co_return out;
}

}  // namespace

rt::Task<std::expected<SealedFan, SealError>> seal_fan(std::shared_ptr<DaemonState> st, std::string nick,
                                                       Bytes payload, SealedChannel channel,
                                                       std::chrono::steady_clock::duration limit,
                                                       std::optional<tosk_protocol::TimestampMs> fixed_ts) {
  Devices devices = co_await devices_of(st, nick, limit);
  // Whatever the relay lists, a verified contact is reached on its verified
  // device only: an extra key may be the relay's own.
  devices.keys = st->sealable_devices(nick, std::move(devices.keys));
  if (devices.keys.empty()) co_return std::unexpected(SealError::NoKeys);

  const auto own = crypto::X25519Secret::from_bytes(st->our_peer_secret());
  const std::string from = st->nick().value_or("");
  const tosk_protocol::TimestampMs ts = fixed_ts ? *fixed_ts : st->next_send_ts();
  SealedFan fan;
  fan.presence = devices.presence;
  for (const auto& device : devices.keys) {
    std::optional<PrekeyGrant> grant;
    if (devices.grant && devices.grant->device_key == device) grant = devices.grant;
    auto inner = forward_secret_inner(*st, own, from, nick, device, ts, payload, grant);
    // One refused grant stops the whole fan-out: a v1 copy to the other
    // devices would be the downgrade the refusal is there to prevent.
    if (!inner) co_return std::unexpected(SealError::GrantRejected);
    inner->channel = channel;
    if (auto env = seal_envelope(own, device, *inner)) fan.envelopes.emplace_back(device, std::move(*env));
  }
  if (fan.envelopes.empty()) co_return std::unexpected(SealError::NoKeys);
  co_return fan;
}

rt::Task<std::expected<SealedFan, SealError>> seal_dm_fan(std::shared_ptr<DaemonState> st, std::string nick,
                                                          std::string text,
                                                          std::optional<tosk_protocol::TimestampMs> ts) {
  Bytes body(text.begin(), text.end());
  return seal_fan(std::move(st), std::move(nick), std::move(body), SealedChannel::Dm, whois_limit, ts);
}

}  // namespace tosk_daemon::relay_seal
