// A device the stand-in plays itself, after the sealing rules (world.h,
// `PlayedDevice`): a recipient that never acknowledges a
// relayed direct message and spends a one-time key on every envelope that
// names one.
#include <algorithm>

#include "ops/ops.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/prekey.h"
#include "tosk_protocol/sealed.h"

namespace tosk_standin {

// Each played device gets its own randomly generated identity key and signed prekey when it is
// first created.
PlayedDevice::PlayedDevice()
    : device(tosk_protocol::crypto::X25519Secret::generate()),
      signed_prekey(tosk_protocol::crypto::X25519Secret::generate()) {}

namespace ops {

namespace sealed = tosk_protocol::sealed;

std::optional<std::string> play_control(World& w, const std::string& cmd, const std::string& rest) {
  if (cmd != "play-device") return std::nullopt;
  auto nick = tosk_protocol::Nick::try_new(rest);
  // An invalid or empty nick yields the usage text instead of an error code.
  if (!nick || nick->empty()) return std::string("play-device <nick>");
  // `operator[]` creates the played device on first use. Repeating the command keeps its keys, but
  // makes a new signing key and bundle and adds newly minted one-time secrets to those already
  // held.
  PlayedDevice& p = w.played[nick->str()];
  const PeerKey key = p.device.public_key();
  auto minted = tosk_protocol::prekey::mint_one_time();
  const auto signing = tosk_protocol::crypto::Ed25519SigningKey::generate();
  auto bundle = tosk_protocol::prekey::make_bundle(key, p.signed_prekey, signing, minted);
  // The secrets are moved into `one_time` only after `make_bundle` has used them. They are keyed
  // by public key so that an envelope naming one can find it.
  for (auto& s : minted) {
    const PeerKey pub = s.public_key();
    p.one_time.emplace(pub, std::move(s));
  }
  Account& acct = w.account(nick->str());
  Device* d = acct.device(key);
  if (d == nullptr) {
    acct.devices.push_back(Device{key});
    d = &acct.devices.back();
  }
  // A link count of at least one marks the device online without any real connection; a higher
  // existing count is kept.
  d->links = std::max(d->links, 1);
  d->bundle = std::move(bundle);
  // The account's sign key is replaced by the key that signed this bundle, so the two agree.
  acct.sign_key = signing.public_key().bytes;
  return std::string();
}

void played_receives(World& w, const std::string& nick, const std::string& from,
                     const tosk_protocol::SealedDm& envelope) {
  // `at` requires the nick to have been played first.
  PlayedDevice& p = w.played.at(nick);
  // Every path ends in `done`, so each received envelope leaves exactly one note, recorded with
  // its nonce in hex.
  PlayedNote note{nick, from, "", "", 0, false, tosk_protocol::hex::encode(envelope.nonce)};
  const auto done = [&](std::string outcome) {
    note.outcome = std::move(outcome);
    w.played_notes.push_back(std::move(note));
  };
  auto inner = sealed::open_envelope(envelope, p.device);
  if (!inner) return done("did not open: " + inner.error().message());
  note.ts = inner->ts;
  // The inner header must name this nick, this device's key and the sender the relay reported, on
  // a DM or invite channel.
  if (inner->to != nick || inner->to_device != p.device.public_key() || inner->from != from ||
      (inner->channel != tosk_protocol::SealedChannel::Dm && inner->channel != tosk_protocol::SealedChannel::Invite)) {
    return done("addressed elsewhere");
  }
  tosk_protocol::Bytes body = inner->body;
  // Only a forward-secret inner carries an ephemeral key; any other inner body is shown as it is.
  if (inner->ephemeral_key) {
    // Taken at the open, whether or not the body then opens: each one-time
    // key opens one envelope at most.
    std::optional<tosk_protocol::crypto::X25519Secret> one_time;
    if (inner->one_time_key) {
      if (auto it = p.one_time.find(*inner->one_time_key); it != p.one_time.end()) {
        one_time.emplace(std::move(it->second));
        p.one_time.erase(it);
        note.one_time_spent = true;
      }
    }
    const tosk_protocol::crypto::X25519Secret* signed_keys[] = {&p.signed_prekey};
    auto plain = sealed::open_forward_secret(*inner, envelope.sender_key, signed_keys, one_time ? &*one_time : nullptr);
    if (!plain) return done("body did not open: " + plain.error().message());
    body = std::move(*plain);
  }
  // The replay check comes after the open.
  if (!p.opened.emplace(envelope.sender_key, envelope.nonce).second) return done("replay");
  note.text.assign(body.begin(), body.end());
  done("shown");
}

}  // namespace ops
}  // namespace tosk_standin
