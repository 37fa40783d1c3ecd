// Peer-key bookkeeping: which keys speak for which nick, the pins and notices
// that keep a relay from swapping a contact's key unnoticed, and the direct
// endpoints remembered per contact. The operations live on `DaemonState`
// (peer_keys.cpp); this header holds their limits and the pure steps they
// share. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/ids.h"

namespace tosk_daemon::state::peer_keys {

inline constexpr std::size_t max_seen_keys = 5;
inline constexpr std::size_t max_endpoints = 4;
// A relay can name any number of nicks and keys: past these sizes the
// least recently seen nicks and keys are forgotten (contacts' and pinned ones
// never), down to three quarters, so each trim pays for many insertions.
inline constexpr std::size_t max_seen_nicks = 4096;
inline constexpr std::size_t max_last_seen = 8192;
// Fingerprints in notices: the first 16 hex digits of a key.
inline constexpr std::size_t fingerprint_len = 16;

// The first 16 characters of a key text for a notice. A stored text that is
// not plain ASCII is shown with "?" for each other byte, so a damaged contact
// file cannot put broken text into an event.
std::string fingerprint_of(std::string_view key_text);

// The new-device notice shown to the user.
std::string new_device_message(std::string_view nick, const tosk_protocol::PeerKey& device);
// The new-device notice for a verified contact: nothing is sealed to the
// device until the user verifies it.
std::string unverified_device_message(std::string_view nick, const tosk_protocol::PeerKey& device);
// The notice that `count` new-device notices were suppressed so far, the
// latest for `nick`.
std::string suppressed_devices_message(std::string_view nick, std::uint64_t count);
// The notices of a message in a verified contact's name sealed by another
// key, and of one sealed by the key of the contact `owner`: refused, with
// the whole key named.
std::string refused_unverified_key_message(std::string_view nick, const tosk_protocol::PeerKey& key);
std::string refused_other_contact_key_message(std::string_view nick, const tosk_protocol::PeerKey& key,
                                              std::string_view owner);
// The notice that `count` such refusals went unannounced so far, the latest
// in `nick`'s name.
std::string suppressed_refusals_message(std::string_view nick, std::uint64_t count);

// Moves `key` to the front of a nick's seen keys (no duplicates), keeping the
// newest five.
void push_seen_key(std::vector<tosk_protocol::PeerKey>& seen, const tosk_protocol::PeerKey& key);

// The first five keys of a device list with later duplicates removed, in
// their order.
std::vector<tosk_protocol::PeerKey> device_list(std::span<const tosk_protocol::PeerKey> keys);

// A tunnel worked at `endpoint`: a new one goes to the front (the list keeps
// four); a listed one keeps its place.
void push_direct_endpoint(std::vector<std::string>& endpoints, std::string_view endpoint);
// A peer hinted `endpoint`: appended when new and there is room; a full list
// stays as it is. True when it changed the list.
bool push_hinted_endpoint(std::vector<std::string>& endpoints, std::string_view endpoint);

}  // namespace tosk_daemon::state::peer_keys
