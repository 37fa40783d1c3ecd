// The receiving side of sealing: the box, the inner's addressing against
// what the relay claims and what this device is, then the forward-secret
// body. The box itself checks nothing about addressing, so every opener goes
// through here before it uses an inner. Refusals are values: their callers
// log them within a rate limit.
#include <algorithm>

#include "tosk_daemon/relay/relay_seal.h"

namespace tosk_daemon::relay_seal {

namespace crypto = tosk_protocol::crypto;
namespace sealed = tosk_protocol::sealed;

namespace {

// The refusal text of the first binding that fails, or none.
std::optional<std::string_view> binding_refusal(const SealedInner& inner, const Recipient& me,
                                                std::string_view relay_from,
                                                std::span<const SealedChannel> allowed) {
  if (inner.to != me.nick) return "addressed to another nick";
  if (inner.to_device != me.device) return "addressed to another device";
  if (inner.from != relay_from) return "the relay's sender disagrees with the sealed one";
  if (std::find(allowed.begin(), allowed.end(), inner.channel) == allowed.end()) return "arrived on the wrong channel";
  return std::nullopt;
}

// The payload of a version 2 body, or why not. `taken` is set to the
// one-time key taken from the vault when it was there.
std::expected<Bytes, Refusal> unwrap_body(prekeys::PrekeyVault& vault, const SealedInner& inner,
                                          const PeerKey& sender, std::optional<PeerKey>& taken) {
  std::optional<crypto::X25519Secret> one_time;
  if (inner.one_time_key) {
    if (auto secret = vault.take_one_time(*inner.one_time_key)) {
      one_time.emplace(crypto::X25519Secret::from_bytes(std::move(*secret)));
      taken = *inner.one_time_key;
    }
  }
  std::vector<crypto::X25519Secret> signed_keys;
  for (auto& s : vault.signed_secrets()) signed_keys.push_back(crypto::X25519Secret::from_bytes(std::move(s)));
  std::vector<const crypto::X25519Secret*> tries;
  for (const auto& k : signed_keys) tries.push_back(&k);
  auto payload = sealed::open_forward_secret(inner, sender, tries, one_time ? &*one_time : nullptr);
  if (payload) return std::move(*payload);
  // Whoever named the key did not hold it: garbage naming a real key must
  // not cost the genuine envelope that key was handed out for.
  if (taken) {
    vault.give_back_one_time(*taken);
    taken.reset();
  }
  Refusal why{Refusal::Kind::closed_body};
  why.had_one_time = one_time.has_value();
  return std::unexpected(std::move(why));
}

}  // namespace

std::expected<Opened, Refusal> open_checked_any(const crypto::X25519Secret& own, prekeys::PrekeyVault& vault,
                                                const Recipient& me, std::string_view relay_from,
                                                std::span<const SealedChannel> allowed, const SealedDm& envelope) {
  auto inner = sealed::open_envelope(envelope, own);
  if (!inner) {
    const auto& code = inner.error().code();
    const bool not_ours = code == "decrypt_failed" || code == "bad_key";
    return std::unexpected(Refusal{not_ours ? Refusal::Kind::not_for_us : Refusal::Kind::unreadable});
  }
  if (auto check = binding_refusal(*inner, me, relay_from, allowed)) {
    return std::unexpected(Refusal{Refusal::Kind::misaddressed, *check, inner->from, inner->to});
  }
  Opened out;
  if (inner->ephemeral_key) {
    auto payload = unwrap_body(vault, *inner, envelope.sender_key, out.one_time_taken);
    if (!payload) return std::unexpected(std::move(payload.error()));
    inner->body = std::move(*payload);
  }
  out.body = inner->body;
  out.inner = std::move(*inner);
  return out;
}

std::expected<Opened, Refusal> open_checked(const crypto::X25519Secret& own, prekeys::PrekeyVault& vault,
                                            const Recipient& me, std::string_view relay_from, SealedChannel allowed,
                                            const SealedDm& envelope) {
  const SealedChannel one[] = {allowed};
  return open_checked_any(own, vault, me, relay_from, one, envelope);
}

void retire_one_time_of_kept(const crypto::X25519Secret& own, prekeys::PrekeyVault& vault, const SealedDm& envelope) {
  auto inner = sealed::open_envelope(envelope, own);
  if (!inner || !inner->one_time_key) return;
  if (vault.take_one_time(*inner->one_time_key)) vault.retire_one_time(*inner->one_time_key);
}

}  // namespace tosk_daemon::relay_seal
