// Handlers of the address book commands: add or update a contact, remove
// one, list them with their keys, and confirm a contact's key against a
// fingerprint obtained out of band. The book is the state's contact map,
// written whole to the contacts file after every change.
//
// A nick that passes the nick rules is used in its normalised form ("Bob"
// is "bob", as the relay names him); any other text is used as typed. Each
// command changes one map entry under its shard lock and releases it before
// writing the file or queueing a relay message; all may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_config/contacts.h"
#include "tosk_daemon/dispatch/dispatch.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::ContactAdd cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::ContactRemove cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::ContactsList);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::ContactVerify cmd);

namespace contacts {

// What `add` takes: a name (a nick that fails the nick rules is kept as
// typed) of at most this many bytes, and at most this many contacts.
using tosk_config::contacts::max_contact_name;
using tosk_config::contacts::max_contacts;

// While contacts.dat cannot be used, the "contacts_damaged" refusal naming
// the file and its copy, for every command the list decides: a change, and
// a message or a file to a nick, whose verified device is not known
// meanwhile. None otherwise.
std::optional<cmd::CmdErr> refuse_if_damaged(state::DaemonState& st);

// Adds the contact or updates its keys. An explicit key becomes routing and
// verified key; without one the key the daemon knows for the nick (if any)
// becomes the routing key, and with none a whois is queued for a valid nick
// so that the relay's answer fills it in. Fails on a bad key text, and with
// "persist_failed" when the contacts file cannot be written (the change then
// stays in memory only, until a later write succeeds).
rt::Task<dispatch::Outcome> add(std::shared_ptr<state::DaemonState> st, std::string nick,
                                std::optional<std::string> peer_key_hex);
// Answers `contact_removed`; fails with "persist_failed" like `add`.
dispatch::Outcome remove(state::DaemonState& st, std::string_view nick);
// Sorted by nick, bytewise.
tosk_protocol::resp::ContactsList list(const state::DaemonState& st);
// A mismatch is an answer and changes nothing; a match makes the routing
// key the verified key. Fails on a short fingerprint or an unknown key, and
// with "persist_failed" when a match cannot be written.
dispatch::Outcome verify(state::DaemonState& st, std::string_view nick, std::string_view fingerprint);

}  // namespace contacts

namespace ui {

// Every contact's nick, in the map's order.
std::vector<std::string> contact_nicks(const state::DaemonState& st);

}  // namespace ui
}  // namespace tosk_daemon::handlers
