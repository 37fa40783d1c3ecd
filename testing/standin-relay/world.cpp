/*
 * Implements World's account lookups, the routing of one envelope to its handler group and the
 * teardown of a closed link. Every kind except Identify needs a nick set on the link first.
 */
#include "world.h"

#include <algorithm>

#include "ops/ops.h"

namespace tosk_standin {

namespace client = tosk_protocol::signaling::client;
namespace server = tosk_protocol::signaling::server;
using tosk_protocol::ProtocolErrorCode;

// Linear search by key; the pointer stays valid only until devices grows.
Device* Account::device(const PeerKey& key) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.key == key; });
  return it == devices.end() ? nullptr : &*it;
}

bool Account::online() const {
  return std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.links > 0; });
}

const Account* World::find(const std::string& nick) const {
  auto it = accounts_.find(nick);
  return it == accounts_.end() ? nullptr : &it->second;
}

// The error text is the code's own name from as_str.
Replies op_result(std::optional<OpId> op, std::optional<ProtocolErrorCode> error) {
  if (!op) return {};
  std::optional<tosk_protocol::ProtocolError> err;
  if (error) err = tosk_protocol::ProtocolError{*error, std::string(tosk_protocol::as_str(*error))};
  return {ServerMsg(server::OpResult{*op, std::move(err)})};
}

Replies World::handle(LinkInfo& link, const ClientEnvelope& env) {
  // Ignored kinds are dropped before anything else, so even Identify can be left unanswered.
  if (ignored.contains(env.msg.wire_name())) return {};
  const auto op = env.op;
  if (const auto* m = env.msg.get_if<client::Identify>()) return ops::identify(*this, link, op, *m);
  if (!link.nick) return op_result(op, ProtocolErrorCode::NoNick);
  if (const auto* m = env.msg.get_if<client::Hello>()) return ops::hello(*this, link, op, *m);
  if (const auto* m = env.msg.get_if<client::SignKey>()) return ops::sign_key(*this, link, op, *m);
  if (const auto* m = env.msg.get_if<client::PrekeyBundleMsg>()) return ops::prekey_bundle(*this, link, op, *m);
  if (const auto* m = env.msg.get_if<client::Whois>()) return ops::whois(*this, link, op, *m);
  // Each group returns nothing when the kind is not its own; the first that answers wins.
  if (auto r = ops::dms(*this, link, op, env.msg)) return std::move(*r);
  if (auto r = ops::files(*this, link, op, env.msg)) return std::move(*r);
  if (auto r = ops::signals(*this, link, op, env.msg)) return std::move(*r);
  if (auto r = ops::board(*this, link, op, env.msg)) return std::move(*r);
  if (auto r = ops::lobbies(*this, link, op, env.msg)) return std::move(*r);
  if (auto r = ops::claims(*this, link, op, env.msg)) return std::move(*r);
  if (auto r = ops::rendezvous(*this, link, op, env.msg)) return std::move(*r);
  return op_result(op, ProtocolErrorCode::Invalid);
}

void World::link_closed(const LinkInfo& link, TimestampSecs now) {
  // Lobby leave needs only the nick, so it runs even for a link that never said hello.
  if (link.nick) ops::leave_lobby(*this, *link.nick);
  if (!link.nick || !link.device) return;
  auto it = accounts_.find(*link.nick);
  if (it == accounts_.end()) return;
  // The links > 0 guard keeps the count from going negative; last_seen is stamped even while other
  // links remain.
  if (Device* d = it->second.device(*link.device); d != nullptr && d->links > 0) {
    --d->links;
    d->last_seen = now;
  }
}

}  // namespace tosk_standin
