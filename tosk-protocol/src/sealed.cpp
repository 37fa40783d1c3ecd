/*
 * Seals direct-message bodies in two layers. The inner SealedInner carries routing fields and
 * either a plain body or a forward-secret one. A forward-secret key comes from two or three X25519
 * agreements with the recipient's prekey grant, and its body is a random nonce followed by AEAD
 * ciphertext. seal_envelope encodes the inner and boxes it to the recipient's static key;
 * open_envelope reverses this and admits only the two known versions, after which a forward-secret
 * body still needs open_forward_secret. SealedFileBody pairs a file with its size and hash, which
 * check verifies again.
 */
#include "tosk_protocol/sealed.h"

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/box.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/peer/safe_file_name.h"
#include "tosk_protocol/prekey.h"

namespace tosk_protocol {

SealedFileBody SealedFileBody::of(std::string name, Bytes data) {
  SealedFileBody f;
  f.name = std::move(name);
  f.size = data.size();
  f.hash = crypto::blake3(data);
  // Moved last: the size and hash above must read data before it is emptied.
  f.data = std::move(data);
  return f;
}

Result<std::string> SealedFileBody::check() const {
  // The limit is tested before hashing, so an oversized file is refused without being hashed.
  if (data.size() > sealed_file_max) {
    return fail("file_too_large", "file larger than " + std::to_string(sealed_file_max) + " bytes");
  }
  if (size != data.size()) return fail("bad_file", "file size does not match its data");
  if (!crypto::equal(hash, crypto::blake3(data))) {
    return fail("bad_file", "file hash does not match its data");
  }
  auto safe = peer::safe_file_name(name);
  if (!safe) return fail("bad_file_name", "file name has no safe form");
  // The returned name is the safe form, which may differ from the stored name.
  return std::move(*safe);
}

namespace sealed {

namespace {

SealedInner inner_of(Header h, std::uint8_t version, Bytes body) {
  SealedInner in;
  in.version = version;
  in.from = std::move(h.from);
  in.to = std::move(h.to);
  in.to_device = h.to_device;
  in.channel = h.channel;
  in.ts = h.ts;
  in.body = std::move(body);
  return in;
}

}  // namespace

SealedInner plain(Header h, Bytes body) { return inner_of(std::move(h), sealed_plain, std::move(body)); }

Result<SealedInner> forward_secret(Header h, ByteView body,
                                   const crypto::X25519Secret& sender_static,
                                   const PrekeyGrant& grant) {
  const auto ephemeral = crypto::X25519Secret::generate();
  // The first agreement uses the sender's static key and the second the ephemeral one, both
  // against the signed prekey; open_forward_secret mirrors each with the recipient's secrets.
  auto first = prekey::dh(sender_static, grant.signed_prekey);
  if (!first) return std::unexpected(std::move(first.error()).context("seal to signed prekey"));
  auto second = prekey::dh(ephemeral, grant.signed_prekey);
  if (!second) return std::unexpected(std::move(second.error()).context("seal to signed prekey"));
  std::optional<crypto::Secret<32>> third;
  if (grant.one_time) {
    auto t = prekey::dh(ephemeral, *grant.one_time);
    if (!t) return std::unexpected(std::move(t.error()).context("seal to one-time prekey"));
    third = std::move(*t);
  }
  // Without a one-time prekey the third input is null, so the key rests on the first two
  // agreements alone.
  const auto key = prekey::derive_message_key(*first, *second, third ? &*third : nullptr);

  const auto nonce = crypto::random_array<crypto::nonce_len>();
  // Body layout is the nonce first, then the ciphertext; open_forward_secret splits it at
  // nonce_len.
  Bytes sealed(nonce.begin(), nonce.end());
  const Bytes ct = crypto::aead_seal(body, nonce, key);
  sealed.insert(sealed.end(), ct.begin(), ct.end());

  h.to_device = grant.device_key;
  SealedInner in = inner_of(std::move(h), sealed_forward_secret, std::move(sealed));
  // The ephemeral public key and the one-time key travel with the body so the recipient can redo
  // the agreements.
  in.ephemeral_key = ephemeral.public_key();
  in.one_time_key = grant.one_time;
  return in;
}

Result<Bytes> open_forward_secret(const SealedInner& inner, const PeerKey& sender_key,
                                  std::span<const crypto::X25519Secret* const> signed_prekeys,
                                  const crypto::X25519Secret* one_time) {
  const auto refuse = [](std::string why) {
    return std::unexpected(Error("bad_body", std::move(why)).context("open sealed body"));
  };
  if (inner.version != sealed_forward_secret) return refuse("not a forward-secret body");
  if (inner.body.size() < crypto::nonce_len) return refuse("sealed body shorter than its nonce");
  if (!inner.ephemeral_key) return refuse("sealed body without an ephemeral key");
  // A body sealed to a one-time prekey cannot be opened without that secret, so this case is
  // refused before any work.
  if (inner.one_time_key && !one_time) return refuse("unknown one-time prekey");

  crypto::Nonce24 nonce;
  std::copy_n(inner.body.begin(), crypto::nonce_len, nonce.begin());
  const ByteView ct = ByteView(inner.body).subspan(crypto::nonce_len);

  std::optional<crypto::Secret<32>> third;
  // The one-time agreement does not depend on the signed prekey, so it is done once, outside the
  // loop.
  if (inner.one_time_key) {
    auto t = prekey::dh(*one_time, *inner.ephemeral_key);
    if (!t) return std::unexpected(std::move(t.error()).context("open sealed body"));
    third = std::move(*t);
  }
  std::optional<Error> last;
  // Each non-null signed prekey is tried in turn; an AEAD failure moves on to the next one, but a
  // failed agreement ends the whole call.
  for (const auto* spk : signed_prekeys) {
    if (!spk) continue;
    auto first = prekey::dh(*spk, sender_key);
    if (!first) return std::unexpected(std::move(first.error()).context("open sealed body"));
    auto second = prekey::dh(*spk, *inner.ephemeral_key);
    if (!second) return std::unexpected(std::move(second.error()).context("open sealed body"));
    const auto key = prekey::derive_message_key(*first, *second, third ? &*third : nullptr);
    auto plain = crypto::aead_open(ct, nonce, key);
    if (plain) return plain;
    last = std::move(plain.error());
  }
  // Reached when the list was empty or every entry was null.
  if (!last) last = Error("decrypt_failed", "no signed prekey to open with");
  return std::unexpected(std::move(*last).context("open sealed body"));
}

Result<SealedDm> seal_envelope(const SealedInner& inner, const crypto::X25519Secret& sender_static,
                               const PeerKey& recipient) {
  SealedDm dm;
  // The sender's public key travels in clear because box_open needs it, together with the
  // recipient's secret.
  dm.sender_key = sender_static.public_key();
  dm.nonce = crypto::random_array<crypto::nonce_len>();
  auto ct = crypto::box_seal(encode(inner), dm.nonce, recipient, sender_static);
  if (!ct) return std::unexpected(std::move(ct.error()).context("seal envelope"));
  dm.ciphertext = std::move(*ct);
  return dm;
}

Result<SealedInner> open_envelope(const SealedDm& envelope, const crypto::X25519Secret& recipient) {
  auto plain = crypto::box_open(envelope.ciphertext, envelope.nonce, envelope.sender_key, recipient);
  if (!plain) return std::unexpected(std::move(plain.error()).context("open envelope"));
  auto inner = decode<SealedInner>(*plain);
  if (!inner) {
    return std::unexpected(
        Error("bad_body", std::string(display(inner.error()))).context("open envelope"));
  }
  if (inner->version != sealed_plain && inner->version != sealed_forward_secret) {
    return std::unexpected(
        Error("bad_version", "unsupported sealed version " + std::to_string(inner->version))
            .context("open envelope"));
  }
  return std::move(*inner);
}

}  // namespace sealed

}  // namespace tosk_protocol
