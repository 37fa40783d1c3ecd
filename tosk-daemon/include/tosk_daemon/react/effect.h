// The reactor's unit of work: a reducer turns one relay message into an
// ordered list of `Effect`s and touches nothing; the applier carries them out
// one at a time. Effects own their data (copies of the message's fields), so
// the message can go once the reducer returns. Plain values.
//
// These are the effects of sign-in, lookups and operation results; the
// effects of lobbies, rooms, board and sealed deliveries join them as those
// messages are handled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/signaling/op_id.h"

namespace tosk_daemon::react::effect {

using tosk_protocol::PeerKey;
using tosk_protocol::signaling::OpId;

namespace fx {

// Publish a client event that is not a stored message.
struct PublishRelayed {
  std::string from;  // the sender nick; may be empty
  tosk_protocol::wire::WireEvent event;
  tosk_protocol::TransportKind transport = tosk_protocol::TransportKind::relay_plain;
};

// Answer a waiting whois.
struct DeliverWhois {
  std::vector<PeerKey> device_keys;
  OpId op_id;
  std::int64_t last_seen = 0;  // seconds; 0 when the relay says never
  std::optional<PeerKey> peer_key;
  bool online = false;
  std::optional<tosk_protocol::PrekeyGrant> prekey;
};

// The relay failed the operation: its waiter gets the relay's error.
struct OpFailed {
  std::optional<tosk_protocol::ProtocolError> error;
  OpId op_id;
};

struct NotePeerDevices {
  std::string nick;
  std::vector<PeerKey> keys;
};

struct NotePeerSeen {
  PeerKey key;
  std::int64_t seen_ms = 0;
};

// The relay accepted the hello for `nick`.
struct HelloAck {
  std::string nick;
};

// The relay refused the sign-in outright.
struct AuthRejected {
  std::string message;
};

// An identify was refused; only the answer to the latest one counts.
struct NickIdentifyFailed {
  std::string message;
};

// An identify was accepted, for `nick` when the relay named it.
struct NickAccepted {
  std::optional<std::string> nick;
};

struct OpSucceeded {
  OpId op_id;
};

// A relay error that fails the one send waiting for the mailbox.
struct DmMailboxFailed {
  cmd::CmdErr error;
};

}  // namespace fx

using Effect = std::variant<fx::PublishRelayed, fx::DeliverWhois, fx::OpFailed, fx::NotePeerDevices,
                            fx::NotePeerSeen, fx::HelloAck, fx::AuthRejected, fx::NickIdentifyFailed,
                            fx::NickAccepted, fx::OpSucceeded, fx::DmMailboxFailed>;
using Effects = std::vector<Effect>;

}  // namespace tosk_daemon::react::effect
