// The stand-in's handlers, one file per area of the relay. Each returns the
// answers to one operation; the caller has checked that the link is signed
// in where that is needed.
#pragma once

#include <optional>

#include "world.h"

namespace tosk_standin::ops {

namespace client = tosk_protocol::signaling::client;

// Sign-in: "tok-<nick>" is the only valid token for <nick>.
Replies identify(World& w, LinkInfo& link, std::optional<OpId> op, const client::Identify& m);
Replies hello(World& w, LinkInfo& link, std::optional<OpId> op, const client::Hello& m);
Replies sign_key(World& w, LinkInfo& link, std::optional<OpId> op, const client::SignKey& m);
Replies prekey_bundle(World& w, LinkInfo& link, std::optional<OpId> op, const client::PrekeyBundleMsg& m);

// Lookup: presence, last seen, the newest and all device keys, and one grant
// that uses up a one-time key.
Replies whois(World& w, LinkInfo& link, std::optional<OpId> op, const client::Whois& m);

}  // namespace tosk_standin::ops
