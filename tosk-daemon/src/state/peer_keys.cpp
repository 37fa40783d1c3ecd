// Peer keys and contact bookkeeping on the daemon state. Every operation
// holds at most one map entry at a time and releases it before it calls
// another operation, writes the contact file or publishes.
#include <algorithm>
#include <limits>
#include <unordered_set>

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

WireEvent notice(std::string_view code, std::string msg) {
  return WireEvent(WireEvent::System{{std::string(code), std::move(msg)}});
}

// The key a contact is known by: the verified one once a human verified
// it (a routing key beside it may be a relay's), else the routing key.
std::optional<PeerKey> own_key_of(const Contact& c) {
  if (c.verified_key_hex) return c.verified_key();
  return c.peer_key();
}

// The keys no trim may forget: this device's own and every contact's.
std::unordered_set<PeerKey, BytesHash> kept_keys(const DaemonState& st) {
  std::unordered_set<PeerKey, BytesHash> out{st.our_peer_key()};
  st.contacts.for_each([&](const std::string&, const Contact& c) {
    if (auto k = c.peer_key()) out.insert(*k);
    if (auto k = c.verified_key()) out.insert(*k);
  });
  return out;
}

// Of `entries` (time, item), the items of the oldest ones beyond `keep`.
template <class T>
std::vector<T> oldest_beyond(std::vector<std::pair<std::uint64_t, T>> entries, std::size_t keep) {
  std::vector<T> out;
  if (entries.size() <= keep) return out;
  const std::size_t drop = entries.size() - keep;
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < drop; ++i) out.push_back(std::move(entries[i].second));
  return out;
}

}  // namespace

void DaemonState::mark_seen(const PeerKey& key, std::uint64_t ms) {
  last_seen.insert(key, ms);
  if (last_seen.size() <= peer_keys::max_last_seen) return;
  const auto kept = kept_keys(*this);
  std::vector<std::pair<std::uint64_t, PeerKey>> entries;
  last_seen.for_each([&](const PeerKey& k, std::uint64_t at) {
    if (!kept.contains(k)) entries.emplace_back(at, k);
  });
  const std::size_t room = peer_keys::max_last_seen * 3 / 4;
  const std::size_t keep = room > kept.size() ? room - kept.size() : 0;
  for (const auto& k : oldest_beyond(std::move(entries), keep)) last_seen.erase(k);
}

void DaemonState::touch_peer(std::string_view nick, const PeerKey& key) {
  if (!speaks_for(nick, key)) {
    refuse_key(nick, key);
    return;
  }
  mark_seen(key, tosk_mesh::host::now_ms());
  seen_keys.update(std::string(nick), [&](std::vector<PeerKey>& seen) { peer_keys::push_seen_key(seen, key); });
  trim_seen_keys();
  sync_contact_key(nick, key);
}

void DaemonState::trim_seen_keys() {
  if (seen_keys.size() <= peer_keys::max_seen_nicks) return;
  // Nicks a message was sealed to keep their devices: their pins name them.
  std::unordered_set<std::string> pinned;
  pinned_sign_keys.for_each([&](const std::string& name, const auto&) {
    pinned.insert(name.substr(0, name.rfind(':')));
  });
  // A copy first: the other maps are not read while a shard is held.
  const auto all = seen_keys.snapshot();
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (const auto& [nick, keys] : all) {
    if (pinned.contains(nick) || contacts.contains(nick)) continue;
    std::uint64_t newest = 0;
    for (const auto& k : keys) newest = std::max(newest, last_seen.get(k).value_or(0));
    entries.emplace_back(newest, nick);
  }
  const std::size_t kept = all.size() - entries.size();
  const std::size_t room = peer_keys::max_seen_nicks * 3 / 4;
  const std::size_t keep = room > kept ? room - kept : 0;
  for (const auto& nick : oldest_beyond(std::move(entries), keep)) seen_keys.erase(nick);
}

void DaemonState::note_peer_record(const tosk_protocol::PeerRecord& record) {
  touch_peer(record.nick.str(), record.peer_key);
}

void DaemonState::sync_contact_key(std::string_view nick, const PeerKey& key) {
  const bool changed = contacts.with(std::string(nick), [&](Contact* c) {
    if (c == nullptr) return false;
    // Keys compare as bytes: a card's upper-case hex is the same key.
    if (c->peer_key() == key) return false;
    // What a human verified is where the contact's messages go; a routing
    // key moved away from it (by an older daemon) comes back to it.
    if (c->verified_key_hex && !c->is_verified_key(key)) return false;
    c->routing_key_hex = key.to_hex();
    return true;
  });
  if (changed) (void)persist_contacts();  // a failure is logged; nobody here can answer it
}

bool DaemonState::speaks_for(std::string_view nick, const PeerKey& key) const {
  if (auto c = contacts.get(std::string(nick)); c && c->verified_key_hex) return c->is_verified_key(key);
  const auto owner = contact_for_key(key);
  return !owner || *owner == nick;
}

std::optional<std::string> DaemonState::contact_for_key(const PeerKey& key) const {
  std::optional<std::string> best;
  contacts.for_each([&](const std::string& nick, const Contact& c) {
    if (own_key_of(c) == key && (!best || nick < *best)) best = nick;
  });
  return best;
}

KeySet DaemonState::contact_devices() const {
  KeySet out;
  std::vector<std::string> unverified;
  contacts.for_each([&](const std::string& nick, const Contact& c) {
    if (c.verified_key_hex) {
      if (auto k = c.verified_key()) out.insert(*k);
      return;
    }
    if (auto k = c.peer_key()) out.insert(*k);
    unverified.push_back(nick);
  });
  // Read outside the walk: no other map is read while a shard is held.
  for (const auto& nick : unverified) {
    for (const auto& k : seen_keys.get(nick).value_or(std::vector<PeerKey>{})) out.insert(k);
  }
  return out;
}

void DaemonState::refuse_key(std::string_view nick, const PeerKey& key) {
  // A verified contact's other key may be a real new device: the user hears
  // of it. A key of another contact listed for this nick is the relay's
  // doing; nothing here would help the user.
  if (auto c = contacts.get(std::string(nick)); c && c->verified_key_hex) {
    announce_new_device(nick, key);
    return;
  }
  log::debug("a key of one contact was named for another nick; ignored", {{"nick", nick}});
}

bool DaemonState::accepts_line_from(std::string_view nick, const PeerKey& key) {
  if (speaks_for(nick, key)) return true;
  const auto step = refused_senders.note(nick, key);
  std::string msg;
  if (step.kind == DeviceNotices::Step::Kind::count) {
    msg = peer_keys::suppressed_refusals_message(nick, step.suppressed);
  } else if (step.kind == DeviceNotices::Step::Kind::tell) {
    const auto c = contacts.get(std::string(nick));
    if (c && c->verified_key_hex) {
      msg = peer_keys::refused_unverified_key_message(nick, key);
    } else {
      msg = peer_keys::refused_other_contact_key_message(nick, key, contact_for_key(key).value_or(""));
    }
  } else {
    // Told before: a flood of them costs no log line each.
    log::debug("a message in a nick's name from a key that cannot speak for it refused", {{"nick", nick}});
    return false;
  }
  log::warn("a message in a nick's name from a key that cannot speak for it refused",
            {{"nick", nick}, {"key", key.to_hex()}});
  publish_relayed(notice("sender_key_refused", std::move(msg)), std::string(nick),
                  tosk_protocol::TransportKind::relay_plain);
  return false;
}

void DaemonState::note_peer_devices(std::string_view nick, std::span<const PeerKey> keys) {
  std::vector<PeerKey> devices;
  for (const auto& d : peer_keys::device_list(keys)) {
    if (speaks_for(nick, d)) {
      devices.push_back(d);
    } else {
      refuse_key(nick, d);
    }
  }
  if (devices.empty()) return;
  const std::string name(nick);
  const std::vector<PeerKey> previous = seen_keys.get(name).value_or(std::vector<PeerKey>{});
  std::vector<PeerKey> fresh;
  if (!previous.empty()) {
    for (const auto& d : devices) {
      if (std::find(previous.begin(), previous.end(), d) == previous.end()) fresh.push_back(d);
    }
  }
  const PeerKey first = devices.front();
  seen_keys.insert(name, std::move(devices));
  trim_seen_keys();
  sync_contact_key(nick, first);
  for (const auto& d : fresh) announce_new_device(nick, d);
}

void DaemonState::announce_new_device(std::string_view nick, const PeerKey& device) {
  const auto step = device_notices.note(nick, device);
  std::string msg;
  if (step.kind == DeviceNotices::Step::Kind::count) {
    msg = peer_keys::suppressed_devices_message(nick, step.suppressed);
  } else if (step.kind == DeviceNotices::Step::Kind::tell) {
    const auto c = contacts.get(std::string(nick));
    const bool verified_other = c && c->verified_key_hex.has_value() && !c->is_verified_key(device);
    msg = verified_other ? peer_keys::unverified_device_message(nick, device)
                         : peer_keys::new_device_message(nick, device);
  } else {
    return;
  }
  publish_relayed(notice("peer_new_device", std::move(msg)), std::string(nick),
                  tosk_protocol::TransportKind::relay_plain);
}

std::vector<PeerKey> DaemonState::sealable_devices(std::string_view nick, std::vector<PeerKey> devices) {
  const auto c = contacts.get(std::string(nick));
  if (!c || !c->verified_key_hex) {
    // Another contact's device is never sealed to under this nick.
    std::erase_if(devices, [&](const PeerKey& d) { return !speaks_for(nick, d); });
    return devices;
  }
  // A verified text that does not decode verifies no device at all.
  const std::optional<PeerKey> verified = c->verified_key();
  for (const auto& d : devices) {
    if (d != verified) announce_new_device(nick, d);
  }
  // The relay cannot take the verified device out of the fan-out either: it
  // is sealed to whether listed or not.
  std::vector<PeerKey> out;
  if (verified) out.push_back(*verified);
  return out;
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
  return sealed_nonces.note(sender, nonce, sealer_of(sender));
}

Sealer DaemonState::sealer_of(const tosk_protocol::ByteArray<32>& sender) const {
  // Only a key a human verified: the relay names an unverified contact's
  // key, so it could flood under that one.
  bool verified = false;
  contacts.for_each([&](const std::string&, const Contact& c) {
    if (!verified && c.verified_key_hex) verified = c.verified_key() == PeerKey{sender};
  });
  return verified ? Sealer::verified_contact : Sealer::other;
}

std::optional<PeerKey> DaemonState::peer_key_for_nick(std::string_view nick) const {
  const auto keys = peer_keys_for_nick(nick);
  if (keys.empty()) return std::nullopt;
  return keys.front();
}

std::vector<PeerKey> DaemonState::peer_keys_for_nick(std::string_view nick) const {
  const std::string name(nick);
  std::vector<PeerKey> out;
  if (auto c = contacts.get(name)) {
    // A verified contact has its verified device and no other; a verified
    // text that does not decode names none.
    if (c->verified_key_hex) {
      if (auto k = c->verified_key()) out.push_back(*k);
      return out;
    }
    if (auto k = c->peer_key()) out.push_back(*k);
  }
  for (const auto& k : seen_keys.get(name).value_or(std::vector<PeerKey>{})) {
    if (std::find(out.begin(), out.end(), k) != out.end() || !speaks_for(nick, k)) continue;
    out.push_back(k);
  }
  if (out.size() > peer_keys::max_seen_keys) out.resize(peer_keys::max_seen_keys);
  return out;
}

// The maps have no order of their own; among several matches the smallest
// nick wins, so the answer does not depend on how entries are sharded.
// Walked in place, not copied: this runs for every message filed and every
// tunnel admitted, and both maps can hold thousands of entries.
std::optional<std::string> DaemonState::nick_for_peer_key(const PeerKey& key) const {
  if (auto owner = contact_for_key(key)) return owner;
  std::vector<std::string> seen_with;
  seen_keys.for_each([&](const std::string& nick, const std::vector<PeerKey>& seen) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) seen_with.push_back(nick);
  });
  // Checked outside the walk: no other map is read while a shard is held.
  std::optional<std::string> best;
  for (auto& nick : seen_with) {
    if (speaks_for(nick, key) && (!best || nick < *best)) best = std::move(nick);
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
  // A tunnel to a nick not in the book adds it: past the book's bound the
  // endpoint goes unremembered rather than the book grow without end.
  if (!contacts.contains(std::string(nick)) && contacts.size() >= tosk_config::contacts::max_contacts) {
    log::debug("direct endpoint not kept: the contact list is full", {{"nick", nick}});
    return;
  }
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
