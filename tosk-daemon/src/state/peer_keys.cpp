// Peer keys and contact bookkeeping on the daemon state. Every operation
// holds at most one map entry at a time and releases it before it calls
// another operation, writes the contact file or publishes.
#include <algorithm>
#include <limits>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/peer_keys.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::state {

using tosk_config::contacts::Contact;
using tosk_protocol::PeerKey;
namespace log = tosk_protocol::log;

namespace {

// Empties a notice set that reached its limit, then inserts; true when the
// text was new.
bool insert_notice(ConcurrentSet<std::string>& set, std::string text) {
  if (set.size() >= peer_keys::notice_set_limit) set.clear();
  return set.insert_if_absent(text, std::monostate{});
}

WireEvent notice(std::string_view code, std::string msg) {
  return WireEvent(WireEvent::System{{std::string(code), std::move(msg)}});
}

}  // namespace

void DaemonState::touch_peer(std::string_view nick, const PeerKey& key) {
  last_seen.insert(key, tosk_mesh::host::now_ms());
  seen_keys.update(std::string(nick), [&](std::vector<PeerKey>& seen) { peer_keys::push_seen_key(seen, key); });
  sync_contact_key(nick, key);
}

void DaemonState::note_peer_record(const tosk_protocol::PeerRecord& record) {
  touch_peer(record.nick.str(), record.peer_key);
}

void DaemonState::sync_contact_key(std::string_view nick, const PeerKey& key) {
  const std::string offered = key.to_hex();
  std::optional<std::string> pinned;
  bool pinned_differs = false;
  const bool changed = contacts.with(std::string(nick), [&](Contact* c) {
    if (c == nullptr) return false;
    // Keys compare as bytes: a card's upper-case hex is the same key.
    if (c->peer_key() == key) return false;
    c->routing_key_hex = offered;
    pinned = c->verified_key_hex;
    // A stored verified key that does not even decode cannot be this key.
    pinned_differs = pinned.has_value() && !c->is_verified_key(key);
    return true;
  });
  if (!changed) return;
  (void)persist_contacts();  // a failure is logged; nobody here can answer it
  if (pinned_differs) announce_key_conflict(nick, *pinned, offered);
}

void DaemonState::announce_key_conflict(std::string_view nick, std::string_view pinned,
                                        std::string_view offered) {
  std::string key(nick);
  key += ':';
  key += offered;
  if (!insert_notice(key_conflict_notices, std::move(key))) return;
  log::warn("a contact's peer key changed; keeping the pinned one", {{"fault", "auth"}, {"nick", nick}});
  publish_relayed(notice("peer_key_conflict", peer_keys::key_conflict_message(nick, pinned, offered)),
                  std::string(nick), tosk_protocol::TransportKind::relay_plain);
}

void DaemonState::note_peer_devices(std::string_view nick, std::span<const PeerKey> keys) {
  if (keys.empty()) return;
  const std::string name(nick);
  std::vector<PeerKey> devices = peer_keys::device_list(keys);
  const std::vector<PeerKey> previous = seen_keys.get(name).value_or(std::vector<PeerKey>{});
  std::vector<PeerKey> fresh;
  if (!previous.empty()) {
    for (const auto& d : devices) {
      if (std::find(previous.begin(), previous.end(), d) == previous.end()) fresh.push_back(d);
    }
  }
  const PeerKey first = devices.front();
  seen_keys.insert(name, std::move(devices));
  sync_contact_key(nick, first);
  for (const auto& d : fresh) {
    if (!insert_notice(device_notices, peer_keys::notice_key(nick, d))) continue;
    publish_relayed(notice("peer_new_device", peer_keys::new_device_message(nick, d)), name,
                    tosk_protocol::TransportKind::relay_plain);
  }
}

namespace {
std::string pin_name(std::string_view nick, const PeerKey& device) {
  return std::string(nick) + ":" + device.to_hex();
}
}  // namespace

void DaemonState::pin_sign_key(std::string_view nick, const PeerKey& device, const tosk_protocol::ByteArray<32>& key) {
  const std::string name = pin_name(nick, device);
  // Pins are never removed, so a failed insertion means a pin is there.
  if (pinned_sign_keys.insert_if_absent(name, key)) return;
  if (pinned_sign_keys.get(name) == key) return;
  log::warn(
      "a prekey bundle arrived signed by a different key than the one pinned for this peer; "
      "keeping the pin",
      {{"nick", nick}, {"device", device.to_hex()}});
}

std::optional<tosk_protocol::ByteArray<32>> DaemonState::pinned_sign_key(std::string_view nick,
                                                                         const PeerKey& device) const {
  return pinned_sign_keys.get(pin_name(nick, device));
}

bool DaemonState::note_sealed_nonce(const tosk_protocol::ByteArray<32>& sender,
                                    const tosk_protocol::ByteArray<24>& nonce) {
  return sealed_nonces.note(sender, nonce);
}

std::optional<PeerKey> DaemonState::peer_key_for_nick(std::string_view nick) const {
  const std::string name(nick);
  if (auto c = contacts.get(name)) {
    if (auto k = c->peer_key()) return k;
  }
  if (auto seen = seen_keys.get(name); seen && !seen->empty()) return seen->front();
  return std::nullopt;
}

std::vector<PeerKey> DaemonState::peer_keys_for_nick(std::string_view nick) const {
  const std::string name(nick);
  std::vector<PeerKey> out;
  if (auto c = contacts.get(name)) {
    if (auto k = c->peer_key()) out.push_back(*k);
  }
  for (const auto& k : seen_keys.get(name).value_or(std::vector<PeerKey>{})) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  if (out.size() > peer_keys::max_seen_keys) out.resize(peer_keys::max_seen_keys);
  return out;
}

// The maps have no order of their own; among several matches the smallest
// nick wins, so the answer does not depend on how entries are sharded.
std::optional<std::string> DaemonState::nick_for_peer_key(const PeerKey& key) const {
  std::optional<std::string> best;
  auto consider = [&](const std::string& nick) {
    if (!best || nick < *best) best = nick;
  };
  for (const auto& [nick, c] : contacts.snapshot()) {
    if (c.peer_key() == key) consider(nick);
  }
  if (best) return best;
  for (const auto& [nick, seen] : seen_keys.snapshot()) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) consider(nick);
  }
  return best;
}

std::optional<std::string> DaemonState::nick_for_hash(const tosk_protocol::ByteArray<32>& hash) const {
  std::optional<std::string> best;
  for (const auto& [nick, c] : contacts.snapshot()) {
    if (tosk_protocol::crypto::blake3(tosk_protocol::as_bytes(nick)) != hash) continue;
    if (!best || nick < *best) best = nick;
  }
  return best;
}

void DaemonState::record_direct_endpoint(std::string_view nick, std::string_view endpoint) {
  const std::uint64_t ms = tosk_mesh::host::now_ms();
  const auto now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  contacts.update(std::string(nick), [&](Contact& c) {
    peer_keys::push_direct_endpoint(c.endpoints, endpoint);
    c.last_direct_ok_ts = now;
  });
  (void)persist_contacts();  // a failure is logged; nobody here can answer it
}

void DaemonState::record_hinted_endpoint(std::string_view nick, std::string_view endpoint) {
  // Written with the next change that persists the contacts.
  contacts.update(std::string(nick),
                  [&](Contact& c) { peer_keys::push_hinted_endpoint(c.endpoints, endpoint); });
}

std::vector<std::string> DaemonState::cached_endpoints(std::string_view nick) const {
  auto c = contacts.get(std::string(nick));
  return c ? c->endpoints : std::vector<std::string>{};
}

std::optional<std::int64_t> DaemonState::last_direct_ok_ts(std::string_view nick) const {
  auto c = contacts.get(std::string(nick));
  return c ? c->last_direct_ok_ts : std::nullopt;
}

tosk_protocol::Status DaemonState::persist_contacts() {
  // One writer at a time, each writing a copy taken after it got the turn:
  // the last write always holds every change made before it started.
  std::lock_guard lock(contacts_file_mu_);
  tosk_config::contacts::Contacts copy;
  for (auto& [nick, c] : contacts.snapshot()) copy.insert_or_assign(nick, std::move(c));
  auto saved = contacts_path ? tosk_config::contacts::save_to(copy, *contacts_path, env)
                             : tosk_config::contacts::save(copy, env);
  // A lost write loses contacts and verifications at the next start.
  if (!saved) log::warn("failed to persist contacts", {{"error", saved.error().message()}});
  return saved;
}

}  // namespace tosk_daemon::state
