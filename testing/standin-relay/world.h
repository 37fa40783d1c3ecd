// The stand-in relay's memory: accounts by nick (devices with presence,
// signing key, the latest prekey bundle per device) and the routing of one
// client envelope to the handler of its kind. Kept across disconnects, lost
// when the process ends. No I/O and no locks: the stand-in runs one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/signaling/client.h"
#include "tosk_protocol/signaling/server.h"
#include "tosk_protocol/time.h"

namespace tosk_standin {

using tosk_protocol::PeerKey;
using tosk_protocol::TimestampSecs;
using tosk_protocol::signaling::ClientEnvelope;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
using tosk_protocol::signaling::ServerMsg;

struct Device {
  PeerKey key;
  int links = 0;              // open links that said hello with this key
  TimestampSecs last_seen = 0;  // when its last link closed; 0: never
  std::optional<tosk_protocol::PrekeyBundle> bundle;  // the latest one published
};

struct Account {
  std::vector<Device> devices;  // in the order they first said hello
  std::optional<tosk_protocol::ByteArray<32>> sign_key;
  Device* device(const PeerKey& key);
  bool online() const;
};

// One relay link as the handlers see it.
struct LinkInfo {
  std::uint64_t id = 0;
  std::optional<std::string> nick;  // set by a good identify
  std::optional<PeerKey> device;    // set by hello
};

using Replies = std::vector<ServerMsg>;

class World {
 public:
  // The answers to one envelope, in order. Every operation with an op id
  // gets exactly one answer naming it; kinds in `ignored` get none.
  Replies handle(LinkInfo& link, const ClientEnvelope& env);
  // The link went away: its device goes offline when no other link holds it.
  void link_closed(const LinkInfo& link, TimestampSecs now);

  Account& account(const std::string& nick) { return accounts_[nick]; }
  const Account* find(const std::string& nick) const;

  std::set<std::string, std::less<>> ignored;  // ClientMsg kinds left unanswered

 private:
  std::map<std::string, Account, std::less<>> accounts_;
};

// `OpResult` for `op` (nothing when the envelope carried no op id).
Replies op_result(std::optional<OpId> op,
                  std::optional<tosk_protocol::ProtocolErrorCode> error = std::nullopt);

}  // namespace tosk_standin
