/*
 * Builds the envelopes for the three flood kinds described in the header. A `SealedFlood` is made
 * once per flood with its kind and optional sender nick, and `push` is then called with an
 * increasing index for each message. The index goes into the junk bytes, the cast sender names and
 * the filler texts, so every push differs. Casts are sealed with a new key each time, while both
 * direct-message kinds seal with the one `stranger_` key made in the constructor.
 */
#include "ops/sealed_floods.h"

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/sealed.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
namespace sealed = tosk_protocol::sealed;
using tosk_protocol::Bytes;
using tosk_protocol::Nick;
using tosk_protocol::SealedChannel;
using tosk_protocol::crypto::X25519Secret;

bool is_sealed_flood(const std::string& kind) {
  return kind == "junk-casts" || kind == "filler-dms" || kind == "junk-dms";
}

// Only the two direct-message kinds take a sender nick; casts make up their own sender from the
// index.
bool sealed_flood_wants_arg(const std::string& kind) { return kind == "filler-dms" || kind == "junk-dms"; }

SealedFlood::SealedFlood(std::string kind, std::string arg)
    : kind_(std::move(kind)), arg_(std::move(arg)), stranger_(X25519Secret::generate()) {}

std::optional<ServerMsg> SealedFlood::push(std::size_t i, const std::string& to, const PeerKey& device) const {
  const tosk_protocol::TimestampMs ts = tosk_protocol::now_ms();
  // Bytes no peer message starts with.
  Bytes junk(24, 0xff);
  // The first eight bytes hold `i` least significant byte first: i = 258 gives 02 01 00 00 00 00
  // 00 00. Bytes 9 to 23 keep their initial value.
  for (std::size_t b = 0; b < 8; ++b) junk[b] = static_cast<std::uint8_t>(i >> (8 * b));
  junk[8] = 0xee;
  if (kind_ == "junk-casts") {
    const std::string from = "flood-" + std::to_string(i);
    auto inner = sealed::plain(sealed::Header{from, to, device, SealedChannel::Cast, ts}, std::move(junk));
    // Each cast is sealed by a freshly generated key, unlike the direct messages, which all share
    // `stranger_`.
    auto box = sealed::seal_envelope(inner, X25519Secret::generate(), device);
    if (!box) return std::nullopt;
    return ServerMsg(server::RelayCastRecv{Nick::from_stored(from), std::move(*box), tosk_protocol::now_secs()});
  }
  tosk_protocol::SealedInner inner;
  if (kind_ == "filler-dms") {
    const std::string text = "filler " + std::to_string(i);
    inner = sealed::plain(sealed::Header{arg_, to, device, SealedChannel::Dm, ts}, Bytes(text.begin(), text.end()));
  } else {
    // A forward-secret body under a key of nobody's prekeys: the box opens,
    // the body never does.
    inner = sealed::plain(sealed::Header{arg_, to, device, SealedChannel::Dm, ts}, std::move(junk));
    inner.version = tosk_protocol::sealed_forward_secret;
    // The ephemeral secret is discarded as soon as its public key is taken, so no one holds it.
    inner.ephemeral_key = X25519Secret::generate().public_key();
  }
  // A sealing failure gives nullopt, which the caller receives in place of a push.
  auto box = sealed::seal_envelope(inner, stranger_, device);
  if (!box) return std::nullopt;
  return ServerMsg(server::RelayDmRecv{Nick::from_stored(arg_), std::move(*box), tosk_protocol::now_secs()});
}

}  // namespace tosk_standin::ops
