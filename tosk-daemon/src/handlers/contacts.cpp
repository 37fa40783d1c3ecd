#include "tosk_daemon/handlers/contacts.h"

#include <fmt/format.h>

#include <algorithm>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {

namespace contact_resp = tosk_protocol::resp;
using tosk_config::contacts::Contact;
using ContactsStatePtr = std::shared_ptr<state::DaemonState>;

namespace {

// The nick's normalised form; none when it fails the nick rules.
std::optional<std::string> valid_nick(std::string_view typed) {
  auto n = tosk_protocol::Nick::try_new(typed);
  if (!n) return std::nullopt;
  return n->str();
}

// The map key a command about an existing contact means: the normalised
// nick, unless only an entry spelled as typed exists (a contacts file from
// before nicks were normalised), which must stay reachable.
std::string existing_key(const state::DaemonState& st, std::string_view typed) {
  std::string exact(typed);
  auto norm = valid_nick(typed);
  if (!norm) return exact;
  if (*norm != exact && !st.contacts.contains(*norm) && st.contacts.contains(exact)) return exact;
  return *norm;
}

// A change the user was told about must survive a restart: a failed write
// fails the command. The change stays in memory and goes out with the next
// write that succeeds.
cmd::CmdErr contacts_not_saved(const tosk_protocol::Error& error) {
  return cmd::CmdErr("persist_failed", fmt::format("could not save contacts: {}", error.message()));
}

}  // namespace

namespace contacts {

// A change is refused before it touches the list: it could never be saved
// without writing over the file.
std::optional<cmd::CmdErr> refuse_if_damaged(state::DaemonState& st) {
  auto damage = st.contacts_damage();
  if (!damage) return std::nullopt;
  return cmd::CmdErr("contacts_damaged", damage->message());
}

rt::Task<dispatch::Outcome> add(ContactsStatePtr st, std::string nick, std::optional<std::string> peer_key_hex) {
  if (auto refused = refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
  const auto valid = valid_nick(nick);
  const std::string name = valid.value_or(nick);
  // Any caller allowed to write contacts adds them: the list stays far below
  // what the next start reads back.
  if (name.size() > max_contact_name) {
    co_return std::unexpected(
        cmd::CmdErr("bad_nick", fmt::format("a contact's name is at most {} bytes", max_contact_name)));
  }
  if (!st->contacts.contains(name) && st->contacts.size() >= max_contacts) {
    co_return std::unexpected(cmd::CmdErr(
        "too_many_contacts",
        fmt::format("the contact list already holds {} contacts; remove one (`tosk remove <nick>`) first",
                    max_contacts)));
  }
  std::optional<tosk_protocol::PeerKey> key;
  if (peer_key_hex) {
    auto parsed = tosk_protocol::cmd::parse_contact_key(*peer_key_hex);
    if (!parsed) co_return std::unexpected(cmd::CmdErr(parsed.error().code(), parsed.error().message()));
    key = *parsed;
  } else {
    key = st->peer_key_for_nick(name);
  }

  contact_resp::ContactAdded out;
  out.added = name;
  st->contacts.update(name, [&](Contact& c) {
    if (key) {
      // Compared as bytes: the same key in upper-case hex is no change.
      if (c.peer_key() != key) c.routing_key_hex = key->to_hex();
      if (peer_key_hex) c.verified_key_hex = key->to_hex();
    }
    out.peer_key_hex = c.routing_key_hex;
    out.verified = c.verified_key_hex.has_value();
  });
  if (key) st->touch_peer(name, *key);
  if (auto saved = st->persist_contacts(); !saved) co_return std::unexpected(contacts_not_saved(saved.error()));
  if (!key && valid) {
    // Not awaited: the relay's answer reaches the contact through the
    // reactor, which keeps it as an answer to a whois of ours.
    tosk_protocol::signaling::ClientMsg whois(tosk_protocol::signaling::client::Whois{name});
    auto asking = state::enqueue_unawaited<state::types::WhoisOpReply>(*st, std::move(whois));
    (void)co_await std::move(asking);
  }
  co_return tosk_protocol::CmdResponse(std::move(out));
}

dispatch::Outcome remove(state::DaemonState& st, std::string_view nick) {
  if (auto refused = refuse_if_damaged(st)) return std::unexpected(std::move(*refused));
  std::string name = existing_key(st, nick);
  const bool found = st.contacts.erase(name).has_value();
  if (found) {
    if (auto saved = st.persist_contacts(); !saved) return std::unexpected(contacts_not_saved(saved.error()));
  }
  return tosk_protocol::CmdResponse(contact_resp::ContactRemoved{std::move(name), found});
}

contact_resp::ContactsList list(const state::DaemonState& st) {
  contact_resp::ContactsList out;
  for (auto& [nick, c] : st.contacts.snapshot()) {
    out.contacts.push_back({nick, std::move(c.routing_key_hex), std::move(c.verified_key_hex)});
  }
  // std::string compares as unsigned bytes: "Bob" < "alice" < "bob".
  std::sort(out.contacts.begin(), out.contacts.end(),
            [](const auto& a, const auto& b) { return a.nick < b.nick; });
  return out;
}

dispatch::Outcome verify(state::DaemonState& st, std::string_view nick, std::string_view fingerprint) {
  if (auto refused = refuse_if_damaged(st)) return std::unexpected(std::move(*refused));
  auto cleaned = tosk_protocol::cmd::normalize_fingerprint(fingerprint);
  if (!cleaned) return std::unexpected(cmd::CmdErr(cleaned.error().code(), cleaned.error().message()));
  std::string name = existing_key(st, nick);
  bool known = false;
  bool matched = false;
  std::optional<std::string> routing;
  // Checked and written under one lock: the routing key cannot change between.
  st.contacts.with(name, [&](Contact* c) {
    if (c == nullptr) return;
    const auto key = c->peer_key();
    if (!key) return;
    known = true;
    routing = c->routing_key_hex;
    matched = tosk_protocol::cmd::fingerprint_matches(*cleaned, *key);
    if (matched) c->verified_key_hex = key->to_hex();
  });
  if (!known) {
    return std::unexpected(cmd::CmdErr(
        "not_found", fmt::format("no key known for {0} yet — run `tosk add {0}` first, then verify once "
                                 "you have their fingerprint",
                                 name)));
  }
  if (matched) {
    if (auto saved = st.persist_contacts(); !saved) return std::unexpected(contacts_not_saved(saved.error()));
  }
  return tosk_protocol::CmdResponse(contact_resp::ContactVerified{std::move(name), matched, std::move(routing)});
}

}  // namespace contacts

namespace ui {

std::vector<std::string> contact_nicks(const state::DaemonState& st) {
  std::vector<std::string> out;
  st.contacts.for_each([&](const std::string& nick, const Contact&) { out.push_back(nick); });
  return out;
}

}  // namespace ui

rt::Task<dispatch::Outcome> handle(ContactsStatePtr st, c::ContactAdd cmd) {
  return contacts::add(std::move(st), std::move(cmd.nick), std::move(cmd.peer_key_hex));
}

rt::Task<dispatch::Outcome> handle(ContactsStatePtr st, c::ContactRemove cmd) {
  co_return contacts::remove(*st, cmd.nick);
}

rt::Task<dispatch::Outcome> handle(ContactsStatePtr st, c::ContactsList) {
  // An empty list would read as "no contacts": the damage is the answer.
  if (auto refused = contacts::refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
  co_return tosk_protocol::CmdResponse(contacts::list(*st));
}

rt::Task<dispatch::Outcome> handle(ContactsStatePtr st, c::ContactVerify cmd) {
  co_return contacts::verify(*st, cmd.nick, cmd.fingerprint);
}

}  // namespace tosk_daemon::handlers
