// The address book: per nick, the key its messages are routed and sealed to,
// the key a human confirmed out of band, and where a direct tunnel worked.
// Stored in contacts.dat in the home folder in the compact binary encoding
// (an entry count, then nick and `Contact` per entry); the older layout
// without verified keys still loads.
//
// Plain values; the daemon keeps its own concurrent map and saves copies.
// Keys are compared as the 32 bytes they decode to, never as text, so a
// card's upper-case hex never looks like a different key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"

namespace tosk_config::contacts {

using tosk_protocol::Field;
using tosk_protocol::PeerKey;

struct Contact {
  std::optional<std::string> routing_key_hex;
  // Set only by an out-of-band verification or an imported identity card.
  std::optional<std::string> verified_key_hex;
  std::vector<std::string> endpoints;  // newest first
  std::optional<std::int64_t> last_direct_ok_ts;  // milliseconds since 1970

  static constexpr auto fields() {
    return std::tuple{Field{"routing_key_hex", &Contact::routing_key_hex},
                      Field{"verified_key_hex", &Contact::verified_key_hex},
                      Field{"endpoints", &Contact::endpoints},
                      Field{"last_direct_ok_ts", &Contact::last_direct_ok_ts}};
  }

  // The routing key when it is exactly 64 hex digits (either case).
  std::optional<PeerKey> peer_key() const;
  // The verified key, decoded the same way.
  std::optional<PeerKey> verified_key() const;
  // True when a verified key is stored and equals `key` byte for byte.
  bool is_verified_key(const PeerKey& key) const;

  friend bool operator==(const Contact&, const Contact&) = default;
};

// An entry of the older layout, read only to migrate it.
struct ContactV1 {
  std::optional<std::string> routing_key_hex;
  std::vector<std::string> endpoints;
  std::optional<std::int64_t> last_direct_ok_ts;

  static constexpr auto fields() {
    return std::tuple{Field{"routing_key_hex", &ContactV1::routing_key_hex},
                      Field{"endpoints", &ContactV1::endpoints},
                      Field{"last_direct_ok_ts", &ContactV1::last_direct_ok_ts}};
  }
  friend bool operator==(const ContactV1&, const ContactV1&) = default;
};

// Nick to contact. A nick that occurs twice in a file keeps its later entry.
using Contacts = std::map<std::string, Contact>;

// What the book takes from callers and from tunnels: a name of at most this
// many bytes, and at most this many contacts. A full book of them (a few
// hundred bytes each) stays far below what `load_from` reads back.
inline constexpr std::size_t max_contact_name = 128;
inline constexpr std::size_t max_contacts = 4096;

// contacts.dat from the home folder (see `load_from`).
Contacts load(const Env& env = Env::process());
// Never fails: a missing file is an empty map, silently; one that cannot be
// read (not a plain file, too large, not permitted) is an empty map with the
// warning "cannot read contacts.dat; using empty contacts"; a file wholly in
// the older layout is migrated in memory (logged at info); a file that fits
// neither (a current one cut short included) logs "corrupt contacts.dat;
// using empty contacts" and gives an empty map. The file itself is not
// touched.
Contacts load_from(const std::filesystem::path& path);

// A contacts.dat that cannot be used: it could not be read, or it fits
// neither layout. It is never written over: every contact and verification
// in it would be lost with the next change.
struct Damage {
  std::filesystem::path path;
  std::string why;                            // "file of N bytes, above …", "fits no known layout"
  std::optional<std::filesystem::path> copy;  // its bytes kept aside, when they could be read

  // What the user is told: the file, why, the copy, and what to do.
  std::string message() const;
  friend bool operator==(const Damage&, const Damage&) = default;
};

// What `open_book` found.
struct Book {
  Contacts contacts;
  std::optional<Damage> damage;  // set: `contacts` is empty
};

// Reads the file as `load_from` does (and logs the same). A damaged one is
// reported, and its bytes are copied aside as "<path>.bak" ("-1", "-2", ...
// when taken; a copy already holding the same bytes is reused).
Book open_book(const std::filesystem::path& path);

tosk_protocol::Status save(const Contacts& contacts, const Env& env = Env::process());
// Writes the current layout. An existing file that cannot be read or fits
// neither layout is never replaced: the error (code "contacts_damaged")
// carries `Damage::message`, and nothing is written. Nor is a list whose
// encoding the reader would refuse as too large ("too_large").
tosk_protocol::Status save_to(const Contacts& contacts, const std::filesystem::path& path,
                              const Env& env = Env::process());

// A contact from an identity card: both keys are the card's key text as it
// came, no endpoints, no time. Fails (code "invalid_id_card") with the card
// check's own text, e.g. "unsupported id card version 2".
tosk_protocol::Result<Contact> to_contact(const tosk_protocol::IdCard& card);

}  // namespace tosk_config::contacts
