#include "tosk_daemon/state/provenance.h"

namespace tosk_daemon::state::provenance {

using tosk_protocol::TransportKind;
using tosk_protocol::Trust;

namespace {

struct Verdict {
  Trust trust;
  bool pinned;
};

// Both keys known: the table of the header. A tunnel and a sealed envelope
// both prove the key; a verified contact's line from any other key is not
// hers, whatever the relay says.
Verdict compare(TransportKind transport, bool equal) {
  switch (transport) {
    case TransportKind::p2p:
    case TransportKind::relay_sealed:
      return equal ? Verdict{Trust::verified, true} : Verdict{Trust::unverified, false};
    case TransportKind::relay_plain:
      return Verdict{Trust::unverified, equal};
    case TransportKind::local:
      return Verdict{Trust::verified, equal};
  }
  return Verdict{Trust::unverified, false};
}

// No key to compare: the transport alone decides.
Trust by_transport(TransportKind transport) {
  switch (transport) {
    case TransportKind::p2p:
    case TransportKind::relay_sealed:
      return Trust::known;
    case TransportKind::relay_plain:
      return Trust::unverified;
    case TransportKind::local:
      return Trust::verified;
  }
  return Trust::unverified;
}

}  // namespace

tosk_protocol::Provenance resolve(std::string sender, TransportKind transport,
                                  std::optional<tosk_protocol::PeerKey> key,
                                  std::optional<tosk_protocol::PeerKey> verified_key) {
  tosk_protocol::Provenance p;
  p.from = std::move(sender);
  p.transport = transport;
  if (key && verified_key) {
    const Verdict v = compare(transport, key->bytes == verified_key->bytes);
    p.trust = v.trust;
    p.key_pinned = v.pinned;
  } else if (verified_key && (transport == TransportKind::p2p || transport == TransportKind::relay_sealed)) {
    // A peer's line for a verified contact that names no key proves nothing.
    p.trust = Trust::unverified;
  } else {
    p.trust = by_transport(transport);
    p.key_pinned = false;
  }
  if (key) {
    p.key = key;
  } else if (transport == TransportKind::local) {
    p.key = verified_key;
  }
  return p;
}

}  // namespace tosk_daemon::state::provenance
