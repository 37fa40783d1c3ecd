// One direct message filed once, however many of its copies arrive: over a
// tunnel, sealed through the relay live, or from the relay's mailbox, where
// a copy sealed again after its sender's restart also has a new nonce and a
// new item id. What every copy shares is the sender's device key, the time
// stamp and the text; that stands for the message in the replay guard once a
// copy is kept, so a later copy by any road is known for the first. Runs in
// the applier.
#pragma once

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/event_payloads.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {
class DaemonState;
enum class Filing : std::uint8_t;
}  // namespace tosk_daemon::state

namespace tosk_daemon::react {

// The message's id among its copies: BLAKE3 (context
// "tosk-sealed-dm-copy-v1") of the time stamp's eight bytes, least
// significant first, then the text.
tosk_protocol::ByteArray<24> dm_copy_id(tosk_protocol::TimestampMs ts, tosk_protocol::ByteView text);

// What the replay guard notes once a relayed direct message was filed and
// acknowledged to its sender: BLAKE3 (context "tosk-sealed-dm-acked-v1") of
// the envelope's nonce. The same envelope sent again (its sender missed the
// acknowledgement) is then acknowledged again without being opened, which
// its spent one-time key would not allow.
tosk_protocol::ByteArray<24> acked_copy_id(const tosk_protocol::ByteArray<24>& nonce);

// Files `dm` from `sender` arrived by `how` unless a copy was kept before
// (then "duplicate"), and notes it once held; copies filed at the same moment
// on several threads are kept once (`DaemonState::file_dm_copy`).
state::Filing file_dm_once(state::DaemonState& st, tosk_protocol::wire::payloads::DmData dm,
                           tosk_protocol::TransportKind how, const tosk_protocol::PeerKey& sender);

}  // namespace tosk_daemon::react
