/*
 * Handles a link's sign-in and key uploads. `identify` maps a token to a nick, `hello` registers
 * the link's device under that nick's account, and `sign_key` and `prekey_bundle` store keys on
 * the account. `identify` has to succeed first, because the other handlers dereference
 * `link.nick`. `hello` keeps each device's `links` count in step with the links that point at it.
 */
#include <string_view>

#include "ops/ops.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

namespace {
constexpr std::string_view token_prefix = "tok-";

// The operation's own answer follows a reply that carries no op id.
Replies with_op(ServerMsg reply, std::optional<OpId> op) {
  Replies out{std::move(reply)};
  // `op_result` may add nothing or more than one reply; all of them are appended after `reply`.
  for (auto& r : op_result(op)) out.push_back(std::move(r));
  return out;
}
}  // namespace

Replies identify(World&, LinkInfo& link, std::optional<OpId> op, const client::Identify& m) {
  std::optional<Nick> nick;
  // Only "tok-<nick>" tokens sign in, so "tok-alice" yields "alice". A bare "tok-" or an invalid
  // nick falls through to the failure reply.
  if (m.token.starts_with(token_prefix)) {
    if (auto n = Nick::try_new(std::string_view(m.token).substr(token_prefix.size())); n && !n->empty()) {
      nick = std::move(*n);
    }
  }
  if (!nick) return with_op(ServerMsg(server::NickResult{false, "unknown token", std::nullopt}), op);
  // Later handlers read this stored text through `link.nick`.
  link.nick = nick->str();
  return with_op(ServerMsg(server::NickResult{true, "signed in as " + nick->str(), *nick}), op);
}

Replies hello(World& w, LinkInfo& link, std::optional<OpId> op, const client::Hello& m) {
  // A link says hello for the nick it signed in as, never another.
  if (m.nick != *link.nick) return op_result(op, ProtocolErrorCode::BadNick);
  Account& acct = w.account(*link.nick);
  // A link that switches to another key gives up its count on the old device. The `links > 0`
  // check keeps that count from going below zero.
  if (link.device && *link.device != m.peer_key) {
    if (Device* old = acct.device(*link.device); old != nullptr && old->links > 0) --old->links;
  }
  Device* d = acct.device(m.peer_key);
  if (d == nullptr) {
    // The first hello from an unknown key adds its device record.
    acct.devices.push_back(Device{m.peer_key});
    d = &acct.devices.back();
  }
  // Repeating hello with the same key does not count the link twice.
  if (link.device != m.peer_key) ++d->links;
  link.device = m.peer_key;
  Replies out = with_op(ServerMsg(server::HelloAck{Nick::from_stored(*link.nick)}), op);
  // The device's stored mailbox items follow the acknowledgement, and its blob items come after
  // those.
  for (auto& item : mailbox_items(*d)) out.push_back(std::move(item));
  for (auto& item : blob_items(*d)) out.push_back(std::move(item));
  return out;
}

Replies sign_key(World& w, LinkInfo& link, std::optional<OpId> op, const client::SignKey& m) {
  w.account(*link.nick).sign_key = m.key;
  return op_result(op);
}

Replies prekey_bundle(World& w, LinkInfo& link, std::optional<OpId> op, const client::PrekeyBundleMsg& m) {
  Account& acct = w.account(*link.nick);
  // An unknown device key gets a record here too, so a bundle can arrive before that device's
  // hello.
  Device* d = acct.device(m.value.device_key);
  if (d == nullptr) {
    acct.devices.push_back(Device{m.value.device_key});
    d = &acct.devices.back();
  }
  // A relay that lost it: taken, answered, and gone.
  if (!w.drop_bundles) d->bundle = m.value;  // a new bundle replaces the whole pool
  return op_result(op);
}

}  // namespace tosk_standin::ops
