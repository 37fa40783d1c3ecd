// Sealed direct messages and invitations from the relay, live or from its
// mailbox (effect RecvSealedDm): opened and checked, kept in the inbox, and
// only then acknowledged, so a crash or a failed store never loses an item
// the relay would otherwise delete. A direct message kept (or held already)
// is acknowledged to the device that sealed it too, which keeps it and
// sends it again until then; the same envelope coming again is acknowledged
// again without being opened (its one-time key is spent). Runs inside the
// applier, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/signaling/op_id.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react {

rt::Task<void> recv_sealed_dm(std::shared_ptr<state::DaemonState> st, effect::fx::RecvSealedDm e);

// An item that did not open: never acknowledged, and told within the bounds
// of `UnopenedMail`: named in the conversation with `from` (the sender the
// relay claims) once, then counted; only what is told is logged at WARN.
void note_undecryptable_dm(state::DaemonState& st, const std::string& from, std::optional<std::int64_t> mailbox_id,
                           const tosk_protocol::SealedDm& sealed);

// How many bytes of an envelope's nonce name it to the user: 8 hex digits.
inline constexpr std::size_t envelope_tag_bytes = 4;
// The first `envelope_tag_bytes` of the envelope's nonce, in hex.
std::string envelope_tag(const tosk_protocol::SealedDm& sealed);

// Retires the one-time prekey `key` of a message opened but not kept once
// the relay has taken acknowledgement `ack` (at once without one): until
// then a crash brings the item back and the key must still open it. The
// key of a kept message is retired as soon as the replay guard knows it.
void retire_after_ack(std::shared_ptr<state::DaemonState> st, std::optional<tosk_protocol::signaling::OpId> ack,
                      tosk_protocol::PeerKey key);

}  // namespace tosk_daemon::react
