// One direct message filed once, however many of its copies arrive: over a
// tunnel, sealed through the relay live, or from the relay's mailbox, where
// a copy sealed again after its sender's restart also has a new nonce and a
// new item id, and a relay may offer one again long after the replay guard
// forgot it. What every copy shares is the sender's device key, the time
// stamp and the text: the inbox knows the message by those for as long as it
// holds it (`tosk_protocol::inbox_copy_id`). Runs in the applier.
#pragma once

#include "tosk_protocol/event_payloads.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/provenance.h"

namespace tosk_daemon::state {
class DaemonState;
enum class Filing : std::uint8_t;
}  // namespace tosk_daemon::state

namespace tosk_daemon::react {

// One id for every copy of a direct message (its time stamp and text), so
// a message that cannot be stored is told of once however many copies come.
tosk_protocol::ByteArray<24> dm_copy_id(tosk_protocol::TimestampMs ts, tosk_protocol::ByteView text);

// What the replay guard notes once a relayed direct message was filed and
// acknowledged to its sender: BLAKE3 (context "tosk-sealed-dm-acked-v1") of
// the envelope's nonce. The same envelope sent again (its sender missed the
// acknowledgement) is then acknowledged again without being opened, which
// its spent one-time key would not allow.
tosk_protocol::ByteArray<24> acked_copy_id(const tosk_protocol::ByteArray<24>& nonce);

// Files `dm` from `sender` arrived by `how` (a tunnel, or sealed through the
// relay) and publishes it unless a copy of it is held ("duplicate"); copies
// filed at the same moment on several threads are kept once
// (`DaemonState::file_dm_copy`).
state::Filing file_dm_once(state::DaemonState& st, tosk_protocol::wire::payloads::DmData dm,
                           tosk_protocol::TransportKind how, const tosk_protocol::PeerKey& sender);

}  // namespace tosk_daemon::react
