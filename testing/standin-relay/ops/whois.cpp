/*
 * Answers a whois query with the nick's device keys, online state, last-seen time and at most one
 * prekey grant, then pads the key list with made-up keys. Devices are listed online first. The
 * grant comes from the first listed device that has a bundle, may use up one one-time key, and is
 * recorded in `w.grants`. World flags withhold the grant, forge its signature or limit it to the
 * signed prekey. `pad_whois` sets how many padding keys are added.
 */
#include <algorithm>

#include "ops/ops.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::LastSeen;
using tosk_protocol::LastSeenAt;
using tosk_protocol::LastSeenNever;
using tosk_protocol::Nick;

namespace {

// Online devices first, each group in hello order.
std::vector<Device*> listed(Account& acct) {
  std::vector<Device*> out;
  for (auto& d : acct.devices) {
    // Two passes keep the hello order within each group, so devices [A offline, B online] are
    // listed as B, A.
    if (d.links > 0) out.push_back(&d);
  }
  for (auto& d : acct.devices) {
    if (d.links == 0) out.push_back(&d);
  }
  return out;
}

// The grant of the first listed device with a bundle; takes one one-time key
// unless `signed_only`.
std::optional<tosk_protocol::PrekeyGrant> grant_from(const std::vector<Device*>& devices, bool forge,
                                                     bool signed_only) {
  for (Device* d : devices) {
    if (!d->bundle) continue;
    auto& b = *d->bundle;
    tosk_protocol::PrekeyGrant g{b.device_key, b.signed_prekey, b.signed_prekey_sig, b.sign_key, std::nullopt};
    // One-time keys are taken from the front and removed, so two grants never share one. An empty
    // pool gives a grant without a one-time key.
    if (!signed_only && !b.one_time.empty()) {
      g.one_time = b.one_time.front();
      b.one_time.erase(b.one_time.begin());
    }
    // Flips the low bit of the signature's first byte, so the signature is wrong while its length
    // stays the same.
    if (forge) g.signed_prekey_sig.bytes[0] ^= 0x01;
    return g;
  }
  return std::nullopt;
}

}  // namespace

Replies whois(World& w, LinkInfo&, std::optional<OpId> op, const client::Whois& m) {
  auto nick = Nick::try_new(m.nick);
  if (!nick) return op_result(op, tosk_protocol::ProtocolErrorCode::BadNick);
  server::WhoisResult r;
  r.solicited = op;
  r.nick = *nick;
  // An unknown nick still gets an answer: no devices, last seen never, and only the padding keys.
  r.last_seen = LastSeen(LastSeenNever{});
  if (w.find(nick->str()) != nullptr) {
    Account& acct = w.account(nick->str());
    r.online = acct.online();
    TimestampSecs last = 0;
    const auto devices = listed(acct);
    for (const Device* d : devices) {
      r.device_keys.push_back(d->key);
      // Last seen is the latest over all devices. A result of 0 leaves it as LastSeenNever.
      last = std::max(last, d->last_seen);
    }
    // The peer key is the most recently added device, not the first one listed.
    if (!acct.devices.empty()) r.peer_key = acct.devices.back().key;
    if (last > 0) r.last_seen = LastSeen(LastSeenAt{last});
    if (!w.withhold_grants) r.prekey = grant_from(devices, w.forge_grants, w.withhold_one_time);
    if (r.prekey) w.grants.emplace_back(nick->str(), *r.prekey);
  }
  // Made up per nick and index, so no two nicks share one.
  std::uint64_t seed = 1469598103934665603ull;
  // Mixes each byte of the nick into the seed, by xor and then by multiply.
  for (const char ch : nick->str()) seed = (seed ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
  for (std::size_t i = 0; i < w.pad_whois; ++i) {
    PeerKey made_up{};
    for (std::size_t b = 0; b < 8; ++b) {
      // Bytes 0-7 hold i+1 little-endian and bytes 8-15 hold the seed. So i=0 gives byte 0 = 1,
      // and i=255 gives byte 0 = 0 and byte 1 = 1.
      made_up.bytes[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
      made_up.bytes[8 + b] = static_cast<std::uint8_t>(seed >> (8 * b));
    }
    made_up.bytes[31] = 0xd0;
    r.device_keys.push_back(made_up);
  }
  return {ServerMsg(std::move(r))};
}

}  // namespace tosk_standin::ops
