// A contacts.dat that cannot be used stays as it is: the daemon starts with
// no contacts, refuses contact changes (a save would drop every contact and
// verification in the file) and says why until the file is repaired or
// moved away.
#include "tosk_config/paths.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::state {

namespace {

std::filesystem::path book_path(const std::optional<std::filesystem::path>& path, const tosk_config::Env& env) {
  return path.value_or(tosk_config::storage::contacts_path(env));
}

}  // namespace

void DaemonState::load_contacts() {
  auto book = tosk_config::contacts::open_book(book_path(contacts_path, env));
  for (auto& [nick, contact] : book.contacts) contacts.insert(nick, std::move(contact));
  if (book.damage) tosk_protocol::log::error(book.damage->message());
  std::lock_guard lock(contacts_file_mu_);
  contacts_damage_ = std::move(book.damage);
}

std::optional<tosk_config::contacts::Damage> DaemonState::contacts_damage() {
  std::lock_guard lock(contacts_file_mu_);
  if (!contacts_damage_) return std::nullopt;
  auto book = tosk_config::contacts::open_book(contacts_damage_->path);
  if (book.damage) {
    contacts_damage_ = std::move(book.damage);
    return contacts_damage_;
  }
  // Repaired or moved away: what it holds now is the list. Nothing was
  // added meanwhile, since every change was refused.
  for (auto& [nick, contact] : book.contacts) contacts.insert(nick, std::move(contact));
  tosk_protocol::log::info("contacts.dat is usable again", {{"path", contacts_damage_->path.string()},
                                                              {"contacts", book.contacts.size()}});
  contacts_damage_.reset();
  return std::nullopt;
}

}  // namespace tosk_daemon::state
