// The typed answers a relay round trip waits for: each carries the members
// of the relay's reply except its request tag (the operation id, which found
// the waiter). Built from the reply by the code that answers the operation.
// Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/claims.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/signaling/server.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state::types {

namespace server = tosk_protocol::signaling::server;

// The relay accepted an operation that has no answer of its own (a sealed
// file): its plain success result.
struct OpAckReply {
  friend bool operator==(const OpAckReply&, const OpAckReply&) = default;
};

struct WhoisOpReply {
  bool online = false;
  tosk_protocol::TimestampSecs last_seen = 0;  // 0 when the relay gave none
  std::optional<tosk_protocol::PeerKey> peer_key;
  std::vector<tosk_protocol::PeerKey> device_keys;
  std::optional<tosk_protocol::PrekeyGrant> prekey;

  static WhoisOpReply from(server::WhoisResult r);
  friend bool operator==(const WhoisOpReply&, const WhoisOpReply&) = default;
};

struct BbsPostOpReply {
  std::int64_t id = 0;  // the new post's id
  static BbsPostOpReply from(const server::BbsPostOk& r) { return {r.id}; }
  friend bool operator==(const BbsPostOpReply&, const BbsPostOpReply&) = default;
};

struct BbsThreadOpReply {
  tosk_protocol::BbsThread thread;
  std::vector<tosk_protocol::BbsReply> replies;
  static BbsThreadOpReply from(server::BbsThreadView r) {
    return {std::move(r.thread), std::move(r.replies)};
  }
  friend bool operator==(const BbsThreadOpReply&, const BbsThreadOpReply&) = default;
};

struct BbsThreadsOpReply {
  std::vector<tosk_protocol::BbsThread> threads;
  static BbsThreadsOpReply from(server::BbsThreads r) { return {std::move(r.threads)}; }
  friend bool operator==(const BbsThreadsOpReply&, const BbsThreadsOpReply&) = default;
};

struct ClaimOpReply {
  std::string key;
  bool granted = false;
  std::optional<std::string> holder;
  tosk_protocol::TimestampSecs expires_ts = 0;
  static ClaimOpReply from(server::ClaimResult r);
  friend bool operator==(const ClaimOpReply&, const ClaimOpReply&) = default;
};

struct ClaimsOpReply {
  std::vector<tosk_protocol::ClaimEntry> claims;
  static ClaimsOpReply from(server::ClaimsResult r) { return {std::move(r.claims)}; }
  friend bool operator==(const ClaimsOpReply&, const ClaimsOpReply&) = default;
};

struct RendezvousOpReply {
  tosk_protocol::RendezvousHash hash;  // the reserved rendezvous
  std::uint8_t cap = 10;               // room capacity; the relay's message carries none
  static RendezvousOpReply from(const server::RendezvousReserved& r) { return {r.hash, 10}; }
  friend bool operator==(const RendezvousOpReply&, const RendezvousOpReply&) = default;
};

struct RendezvousPeersOpReply {
  std::vector<tosk_protocol::PeerRecord> peers;
  static RendezvousPeersOpReply from(server::RendezvousPeers r) { return {std::move(r.peers)}; }
  friend bool operator==(const RendezvousPeersOpReply&, const RendezvousPeersOpReply&) = default;
};

// A joined thread or cohort lobby. Not awaited through the pending map: it
// goes straight to the lobby join.
struct LobbyJoinedOpReply {
  std::int64_t id = 0;  // the thread id or the cohort id
  std::vector<tosk_protocol::RosterEntry> roster;
  static LobbyJoinedOpReply from(server::ThreadLobbyJoined r) { return {r.thread_id, std::move(r.roster)}; }
  static LobbyJoinedOpReply from(server::CohortLobbyJoined r) { return {r.cohort_id, std::move(r.roster)}; }
  friend bool operator==(const LobbyJoinedOpReply&, const LobbyJoinedOpReply&) = default;
};

}  // namespace tosk_daemon::state::types
