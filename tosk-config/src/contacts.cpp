#include "tosk_config/contacts.h"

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

std::optional<PeerKey> decode_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto key = PeerKey::from_hex(*text);
  if (!key) return std::nullopt;
  return *key;
}

bool decodes_in_any_layout(ByteView bytes) {
  return tosk_protocol::decode<Contacts>(bytes).has_value() ||
         tosk_protocol::decode<ContactsV1>(bytes).has_value();
}

}  // namespace

std::optional<PeerKey> Contact::peer_key() const { return decode_key(routing_key_hex); }
std::optional<PeerKey> Contact::verified_key() const { return decode_key(verified_key_hex); }

bool Contact::is_verified_key(const PeerKey& key) const {
  const auto verified = verified_key();
  return verified && verified->bytes == key.bytes;
}

Contacts load(const Env& env) { return load_from(storage::contacts_path(env)); }

Contacts load_from(const std::filesystem::path& path) {
  auto bytes = storage::read_file(path);
  if (!bytes) return {};
  if (auto current = tosk_protocol::decode<Contacts>(*bytes)) return std::move(*current);
  if (auto old = tosk_protocol::decode<ContactsV1>(*bytes)) {
    tosk_protocol::log::info(
        "migrating contacts to the verified-key format; existing keys keep routing but are no longer "
        "treated as out-of-band verified",
        {{"path", path.string()}, {"count", old->size()}});
    Contacts out;
    for (auto& [nick, c] : *old) {
      out.emplace(nick, Contact{std::move(c.routing_key_hex), std::nullopt, std::move(c.endpoints),
                                c.last_direct_ok_ts});
    }
    return out;
  }
  tosk_protocol::log::warn("corrupt contacts.dat; using empty contacts", {{"path", path.string()}});
  return {};
}

Status save(const Contacts& contacts, const Env& env) {
  return save_to(contacts, storage::contacts_path(env), env);
}

Status save_to(const Contacts& contacts, const std::filesystem::path& path, const Env& env) {
  if (auto old = storage::read_file(path); old && !old->empty() && !decodes_in_any_layout(*old)) {
    auto bak = path;
    bak += ".bak";
    if (auto ok = storage::write_file(bak, *old, env); !ok) {
      return std::unexpected(std::move(ok.error()).context("back up unreadable contacts"));
    }
  }
  const Bytes bytes = tosk_protocol::encode(contacts);
  return storage::write_file(path, bytes, env);
}

tosk_protocol::Result<Contact> to_contact(const tosk_protocol::IdCard& card) {
  if (auto ok = card.validate(); !ok) return std::unexpected(Error("invalid_id_card", ok.error().display()));
  return Contact{card.peer_key_hex, card.peer_key_hex, {}, std::nullopt};
}

}  // namespace tosk_config::contacts
