/*
 * Derives 24-byte ids with BLAKE3 key derivation, each under its own context string: one from a
 * message's timestamp and text, one from an envelope nonce. It also files a direct message into
 * the daemon state and logs at debug level when the state reports it as a duplicate.
 */
#include "tosk_daemon/react/dm_once.h"

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

tosk_protocol::ByteArray<24> dm_copy_id(tosk_protocol::TimestampMs ts, tosk_protocol::ByteView text) {
  tosk_protocol::Bytes material;
  material.reserve(8 + text.size());
  // The timestamp goes in as eight bytes, least significant first, so an equal timestamp and text
  // always give the same id.
  for (int i = 0; i < 8; ++i) material.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  material.insert(material.end(), text.begin(), text.end());
  tosk_protocol::ByteArray<24> id;
  tosk_protocol::crypto::blake3_derive_key("tosk-sealed-dm-copy-v1", material, id);
  return id;
}

tosk_protocol::ByteArray<24> acked_copy_id(const tosk_protocol::ByteArray<24>& nonce) {
  tosk_protocol::ByteArray<24> id;
  tosk_protocol::crypto::blake3_derive_key("tosk-sealed-dm-acked-v1", nonce, id);
  return id;
}

state::Filing file_dm_once(state::DaemonState& st, tosk_protocol::wire::payloads::DmData dm,
                           tosk_protocol::TransportKind how, const tosk_protocol::PeerKey& sender) {
  // The sender is copied before dm is moved into the event, so the log line can still name it.
  std::string from = dm.from;
  const state::Filing filed = st.file_dm_copy(state::WireEvent(state::WireEvent::Dm{std::move(dm)}), from, how, sender);
  if (filed == state::Filing::duplicate) {
    tosk_protocol::log::debug("a direct message kept before is kept once", {{"from", from}});
  }
  return filed;
}

}  // namespace tosk_daemon::react
