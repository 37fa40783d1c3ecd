// Small sealed files the relay holds for this device (effect
// RecvSealedFile): opened, checked, written under a free name in the
// download folder on the blocking pool, and only then acknowledged. A blob
// that does not open, or cannot be written, stays at the relay. Runs inside
// the applier, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react {

rt::Task<void> recv_sealed_file(std::shared_ptr<state::DaemonState> st, effect::fx::RecvSealedFile e);

// A blob that did not open: logged as held, never acknowledged, and its
// FileError kept in the conversation with `from`.
void hold_undecryptable_blob(state::DaemonState& st, const std::string& from, std::int64_t blob_id);

}  // namespace tosk_daemon::react
