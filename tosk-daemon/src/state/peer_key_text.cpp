// The pure steps of peer-key bookkeeping (see peer_keys.h).
#include <fmt/format.h>

#include <algorithm>

#include "tosk_daemon/state/peer_keys.h"

namespace tosk_daemon::state::peer_keys {

// Keeps at most the first fingerprint_len bytes and turns any byte outside printable ASCII into
// '?'. With a long enough length, "ab\n" gives "ab?"; a shorter input gives a shorter result.
std::string fingerprint_of(std::string_view key_text) {
  std::string out;
  for (char c : key_text.substr(0, std::min(key_text.size(), fingerprint_len))) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  return out;
}

// Only the fingerprint prefix is shown, followed by an ellipsis; the nick fills three places.
std::string new_device_message(std::string_view nick, const tosk_protocol::PeerKey& device) {
  return fmt::format(
      "{} has a new device, fingerprint {}\u2026. messages are still going through. a second "
      "machine or a browser signing in looks like this, and so does a relay swapping in a key of "
      "its own, and tosk cannot tell those apart. confirm the fingerprint with {} over a channel "
      "the relay does not control, then run `tosk verify {} <fingerprint>`.",
      nick, fingerprint_of(device.to_hex()), nick, nick);
}

// The fingerprint and the suggested add command are built from the same full hex, so the command
// carries the whole key.
std::string unverified_device_message(std::string_view nick, const tosk_protocol::PeerKey& device) {
  const std::string hex = device.to_hex();
  return fmt::format(
      "{} has a device you have not verified, fingerprint {}\u2026. messages to {} are not sealed to it: "
      "you verified another key, and a relay swapping in a key of its own looks just like a new machine. "
      "if {} really added a device, confirm its whole key with them over a channel the relay does not "
      "control, then run `tosk add {} --peer-key-hex {}`.",
      nick, fingerprint_of(hex), nick, nick, nick, hex);
}

// count is the number of notices left out, reported with the nick of the latest one.
std::string suppressed_devices_message(std::string_view nick, std::uint64_t count) {
  return fmt::format(
      "{} more new-device notices not shown, the latest for {}: more new devices were listed than are "
      "announced one by one, which is what a relay making up keys looks like. check `tosk contacts` and "
      "confirm keys with their owners over a channel the relay does not control.",
      count, nick);
}

// The full hex goes into the add command; the message also says earlier messages from that key are
// not kept.
std::string refused_unverified_key_message(std::string_view nick, const tosk_protocol::PeerKey& key) {
  const std::string hex = key.to_hex();
  return fmt::format(
      "a message in {}'s name came from a key you have not verified, fingerprint {}\u2026, and was not shown: "
      "you verified another key for {}, and a relay sending in their name looks just like a new machine. "
      "if {} really added a device, confirm its whole key with them over a channel the relay does not "
      "control, then run `tosk add {} --peer-key-hex {}`; messages it sent before are not kept.",
      nick, fingerprint_of(hex), nick, nick, nick, hex);
}

// Names the owning contact and prints the whole key rather than a fingerprint.
std::string refused_other_contact_key_message(std::string_view nick, const tosk_protocol::PeerKey& key,
                                              std::string_view owner) {
  const std::string hex = key.to_hex();
  return fmt::format(
      "a message in {}'s name came from the key of your contact {}, {}, and was not shown: a contact's key "
      "speaks for that contact only.",
      nick, owner, hex);
}

// Same shape as the device notice count, for refused senders.
std::string suppressed_refusals_message(std::string_view nick, std::uint64_t count) {
  return fmt::format(
      "{} more refused messages not announced, the latest in {}'s name: more keys sent in other nicks' "
      "names than are announced one by one, which is what a relay making up senders looks like.",
      count, nick);
}

// Moves the key to the front, dropping any earlier copy, then cuts the list to max_seen_keys, so
// the most recently seen key comes first. Pushing B onto A, B, C gives B, A, C.
void push_seen_key(std::vector<tosk_protocol::PeerKey>& seen, const tosk_protocol::PeerKey& key) {
  std::erase(seen, key);
  seen.insert(seen.begin(), key);
  if (seen.size() > max_seen_keys) seen.resize(max_seen_keys);
}

// The cut to max_seen_keys comes before duplicates are removed, so repeats inside the window
// shrink the result and keys past it are ignored; first appearance order is kept.
std::vector<tosk_protocol::PeerKey> device_list(std::span<const tosk_protocol::PeerKey> keys) {
  std::vector<tosk_protocol::PeerKey> out;
  for (const auto& k : keys.first(std::min(keys.size(), max_seen_keys))) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

// A known endpoint keeps its place; a new one goes to the front and the last one falls off past
// max_endpoints.
void push_direct_endpoint(std::vector<std::string>& endpoints, std::string_view endpoint) {
  if (std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()) return;
  endpoints.insert(endpoints.begin(), std::string(endpoint));
  if (endpoints.size() > max_endpoints) endpoints.resize(max_endpoints);
}

// Hints are appended only while there is room and never push out an endpoint already known; false
// means a duplicate or a full list.
bool push_hinted_endpoint(std::vector<std::string>& endpoints, std::string_view endpoint) {
  if (std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()) return false;
  if (endpoints.size() >= max_endpoints) return false;
  endpoints.emplace_back(endpoint);
  return true;
}

}  // namespace tosk_daemon::state::peer_keys
