#include "tosk_daemon/react/dm_once.h"

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

state::Filing file_dm_once(state::DaemonState& st, tosk_protocol::wire::payloads::DmData dm,
                           tosk_protocol::TransportKind how, const tosk_protocol::PeerKey& sender) {
  std::string from = dm.from;
  const state::Filing filed = st.file_dm_copy(state::WireEvent(state::WireEvent::Dm{std::move(dm)}), from, how, sender);
  if (filed == state::Filing::duplicate) {
    tosk_protocol::log::debug("a direct message kept before is kept once", {{"from", from}});
  }
  return filed;
}

}  // namespace tosk_daemon::react
