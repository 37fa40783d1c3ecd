/*
 * Converts server whois and claim results into the daemon's reply types, moving owned containers
 * across and flattening optional or variant fields into plain ones.
 */
#include "tosk_daemon/state/op_replies.h"

namespace tosk_daemon::state::types {

WhoisOpReply WhoisOpReply::from(server::WhoisResult r) {
  WhoisOpReply out;
  out.online = r.online;
  // last_seen stays unset unless the result holds the LastSeenAt alternative; any other
  // alternative leaves it empty.
  if (auto* at = r.last_seen.get_if<tosk_protocol::LastSeenAt>()) out.last_seen = at->value;
  out.peer_key = r.peer_key;
  out.device_keys = std::move(r.device_keys);
  out.prekey = std::move(r.prekey);
  return out;
}

ClaimOpReply ClaimOpReply::from(server::ClaimResult r) {
  ClaimOpReply out;
  out.key = std::move(r.key);
  out.granted = r.granted;
  // No holder leaves the field empty; a present one is stored as its string form.
  if (r.holder) out.holder = r.holder->str();
  out.expires_ts = r.expires_ts;
  return out;
}

}  // namespace tosk_daemon::state::types
