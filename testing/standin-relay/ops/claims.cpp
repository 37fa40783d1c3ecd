/*
 * Keeps leases on claim keys in w.claims, and each operation first drops the leases that have run
 * out. Claim grants or renews a lease unless another nick holds it. Release lets only the current
 * holder drop a lease, and Claims lists the leases that are left.
 */
#include "ops/ops.h"
#include "tosk_protocol/time.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

namespace {

// Drops the leases that ran out.
void expire(World& w) {
  const auto now = tosk_protocol::now_secs();
  // A lease ends at its expiry second. With ttl 30 claimed at 1000, it expires at 1030 and is
  // dropped by any operation at 1030.
  std::erase_if(w.claims, [&](const auto& kv) { return kv.second.expires_ts <= now; });
}

}  // namespace

std::optional<Replies> claims(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  if (const auto* c = m.get_if<client::Claim>()) {
    expire(w);
    auto it = w.claims.find(c->key);
    if (it != w.claims.end() && it->second.holder.str() != *link.nick) {
      const auto& held = it->second;
      return Replies{ServerMsg(server::ClaimResult{op, c->key, false, held.holder, held.expires_ts})};
    }
    // Reached only for a free key or one the requester already holds, so claiming again renews the
    // lease from now.
    tosk_protocol::ClaimEntry e{c->key, Nick::from_stored(*link.nick), tosk_protocol::now_secs() + c->ttl_secs};
    w.claims[c->key] = e;
    return Replies{ServerMsg(server::ClaimResult{op, e.key, true, e.holder, e.expires_ts})};
  }
  if (const auto* c = m.get_if<client::ClaimRelease>()) {
    expire(w);
    auto it = w.claims.find(c->key);
    if (it == w.claims.end() || it->second.holder.str() != *link.nick) {
      return op_result(op, ProtocolErrorCode::ClaimNotHolder);
    }
    w.claims.erase(it);
    return Replies{ServerMsg(server::ClaimResult{op, c->key, false, std::nullopt, 0})};
  }
  if (m.is<client::Claims>()) {
    expire(w);
    std::vector<tosk_protocol::ClaimEntry> out;
    for (const auto& [key, e] : w.claims) out.push_back(e);
    return Replies{ServerMsg(server::ClaimsResult{op, std::move(out)})};
  }
  return std::nullopt;
}

}  // namespace tosk_standin::ops
