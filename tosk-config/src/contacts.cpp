/*
 * Loads and saves the contact book, keeping routing keys and out-of-band verified keys as hex and
 * decoding them on demand. Reading tries the current layout first and falls back to the older one
 * only when the whole file decodes as it and every endpoint is a socket address. Migrated contacts
 * keep their routing key but lose verified status. open_book reports a file that cannot be read or
 * fits no layout as Damage and keeps a ".bak" copy. save_to checks the file on disk again before
 * writing and refuses to overwrite one that is damaged.
 */
#include "tosk_config/contacts.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_protocol/log.h"

namespace tosk_config::contacts {

namespace {

using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::Error;
using tosk_protocol::Status;

using ContactsV1 = std::map<std::string, ContactV1>;

// A missing or malformed hex key both read as no key, never as an error.
std::optional<PeerKey> decode_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto key = PeerKey::from_hex(*text);
  if (!key) return std::nullopt;
  return *key;
}

// "1.2.3.4:5" or "[::1]:7": the only endpoint texts the daemon writes.
bool is_socket_address_text(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
  std::string_view host = text.substr(0, colon);
  int family = AF_INET;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    family = AF_INET6;
  }
  unsigned char buf[16];
  return ::inet_pton(family, std::string(host).c_str(), buf) == 1;
}

// The older layout only when the whole file is one: every byte consumed and
// every endpoint an address. A current file cut short often still reads as
// the older layout (a verified key taken for an endpoint); migrating that
// would silently drop the verification.
std::optional<ContactsV1> decode_older_layout(ByteView bytes) {
  tosk_protocol::Reader r(bytes);
  auto old = tosk_protocol::Codec<ContactsV1>::decode(r);
  // Bytes left over after decoding mean the file is not the older layout.
  if (!old || r.remaining() != 0) return std::nullopt;
  for (const auto& [nick, c] : *old) {
    for (const auto& e : c.endpoints) {
      if (!is_socket_address_text(e)) return std::nullopt;
    }
  }
  return std::move(*old);
}

// save_to uses this to tell a usable file from a damaged one before replacing it.
bool decodes_in_any_layout(ByteView bytes) {
  return tosk_protocol::decode<Contacts>(bytes).has_value() || decode_older_layout(bytes).has_value();
}

}  // namespace

std::optional<PeerKey> Contact::peer_key() const { return decode_key(routing_key_hex); }
std::optional<PeerKey> Contact::verified_key() const { return decode_key(verified_key_hex); }

// Compares raw key bytes. A contact without a verified key never matches.
bool Contact::is_verified_key(const PeerKey& key) const {
  const auto verified = verified_key();
  return verified && verified->bytes == key.bytes;
}

// Any read problem collapses to an empty contact list here; open_book is the call that reports it.
Contacts load(const Env& env) { return load_from(storage::contacts_path(env)); }

namespace {

// What the file holds, or why it cannot be used: the reading `why`, and the
// bytes when they could be read but fit no layout.
struct BookReading {
  Contacts contacts;
  std::optional<std::string> why;
  std::optional<Bytes> unusable;
};

BookReading read_book(const std::filesystem::path& path) {
  auto read = storage::read_file_checked(path);
  if (!read) {
    tosk_protocol::log::warn("cannot read contacts.dat; using empty contacts",
                             {{"path", path.string()}, {"error", read.error().message()}});
    return {{}, read.error().message(), std::nullopt};
  }
  // No file means an empty book with nothing wrong.
  if (!*read) return {};
  Bytes& bytes = **read;
  if (auto current = tosk_protocol::decode<Contacts>(bytes)) return {std::move(*current), std::nullopt, std::nullopt};
  if (auto old = decode_older_layout(bytes)) {
    tosk_protocol::log::info(
        "migrating contacts to the verified-key format; existing keys keep routing but are no longer "
        "treated as out-of-band verified",
        {{"path", path.string()}, {"count", old->size()}});
    Contacts out;
    for (auto& [nick, c] : *old) {
      // The verified key is left empty, so no migrated key counts as verified.
      out.emplace(nick, Contact{std::move(c.routing_key_hex), std::nullopt, std::move(c.endpoints),
                                c.last_direct_ok_ts});
    }
    return {std::move(out), std::nullopt, std::nullopt};
  }
  tosk_protocol::log::warn("corrupt contacts.dat; using empty contacts", {{"path", path.string()}});
  // An empty file holds nothing to lose.
  if (bytes.empty()) return {};
  return {{}, std::string("it fits no known layout"), std::move(bytes)};
}

}  // namespace

// Example: "the contact list is damaged: <path> cannot be used (it fits no known layout); a copy
// is kept at <path>.bak. It is left ..."; the copy clause is left out when no copy exists.
std::string Damage::message() const {
  const std::string kept = copy ? fmt::format("; a copy is kept at {}", copy->string()) : std::string();
  return fmt::format(
      "the contact list is damaged: {} cannot be used ({}){}. It is left as it is, and contact changes are "
      "refused until it is repaired or moved away",
      path.string(), why, kept);
}

Contacts load_from(const std::filesystem::path& path) { return read_book(path).contacts; }

// A damaged book comes back empty, together with its Damage. If the copy cannot be made, this is
// only logged, and the Damage carries no copy.
Book open_book(const std::filesystem::path& path) {
  BookReading r = read_book(path);
  if (!r.why) return Book{std::move(r.contacts), std::nullopt};
  Damage damage{path, *r.why, std::nullopt};
  if (r.unusable) {
    auto aside = storage::copy_aside(path, *r.unusable, ".bak");
    if (aside) {
      damage.copy = std::move(*aside);
    } else {
      tosk_protocol::log::warn("could not keep a copy of the damaged contacts.dat",
                               {{"path", path.string()}, {"error", aside.error().message()}});
    }
  }
  return Book{{}, std::move(damage)};
}

Status save(const Contacts& contacts, const Env& env) {
  return save_to(contacts, storage::contacts_path(env), env);
}

// The file is read again just before writing. If it cannot be read, or it is non-empty and fits no
// layout, nothing is written and "contacts_damaged" is returned. The size cap matches the default
// read limit, so whatever is written can be read back.
Status save_to(const Contacts& contacts, const std::filesystem::path& path, const Env& env) {
  auto old = storage::read_file_checked(path);
  std::optional<Damage> damage;
  if (!old) {
    damage = Damage{path, old.error().message(), std::nullopt};
  } else if (*old && !(*old)->empty() && !decodes_in_any_layout(**old)) {
    damage = Damage{path, "it fits no known layout", std::nullopt};
  }
  if (damage) return std::unexpected(Error("contacts_damaged", damage->message()));
  const Bytes bytes = tosk_protocol::encode(contacts);
  // Written, it would leave the next start without a contact list.
  if (bytes.size() > storage::default_read_limit) {
    return std::unexpected(Error("too_large", fmt::format("{} contacts take {} bytes, over the {} the file may hold",
                                                          contacts.size(), bytes.size(),
                                                          storage::default_read_limit)));
  }
  return storage::write_file(path, bytes, env);
}

tosk_protocol::Result<Contact> to_contact(const tosk_protocol::IdCard& card) {
  if (auto ok = card.validate(); !ok) return std::unexpected(Error("invalid_id_card", ok.error().display()));
  // The card has passed validation, so its key serves both as the routing key and as the verified
  // key.
  return Contact{card.peer_key_hex, card.peer_key_hex, {}, std::nullopt};
}

}  // namespace tosk_config::contacts
