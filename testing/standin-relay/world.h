// The stand-in relay's memory: accounts by nick (devices with presence,
// signing key, the latest prekey bundle per device) and the routing of one
// client envelope to the handler of its kind. Kept across disconnects, lost
// when the process ends. No I/O and no locks: the stand-in runs one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/claims.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/roster.h"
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

// A sealed message held for an offline device until it acknowledges it.
struct MailboxEntry {
  std::int64_t id = 0;
  std::string from;
  TimestampSecs ts = 0;
  tosk_protocol::SealedDm sealed;
};

struct Device {
  PeerKey key;
  std::deque<MailboxEntry> mailbox;  // offered after each HelloAck until acknowledged
  std::deque<MailboxEntry> blobs;    // sealed files, held the same way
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

// A device of a nick that the stand-in plays itself ("play-device"), after
// the sealing rules: it opens every direct message sealed
// to it, the one-time key it names taken at the open whether or not the body
// then opens, drops a replay by (sender key, nonce) only after opening,
// shows what opened and never acknowledges a relayed message. Always online.
struct PlayedDevice {
  PlayedDevice();
  tosk_protocol::crypto::X25519Secret device;
  tosk_protocol::crypto::X25519Secret signed_prekey;
  std::map<PeerKey, tosk_protocol::crypto::X25519Secret> one_time;  // by public key, until an open takes it
  std::set<std::pair<PeerKey, tosk_protocol::ByteArray<24>>> opened;  // (sender key, nonce)
};

// What a played device did with one envelope: "shown" (its text published),
// "replay" (opened, then dropped), or why it did not open.
struct PlayedNote {
  std::string nick;  // the played device's
  std::string from;
  std::string outcome;
  std::string text;
  tosk_protocol::TimestampMs ts = 0;
  bool one_time_spent = false;
  std::string nonce;  // hex
};

// One relay link as the handlers see it.
struct LinkInfo {
  std::uint64_t id = 0;
  std::optional<std::string> nick;  // set by a good identify
  std::optional<PeerKey> device;    // set by hello
};

using Replies = std::vector<ServerMsg>;

// A lobby: a board thread's (one per thread) or a cohort's standing one.
struct Lobby {
  std::vector<tosk_protocol::RosterEntry> members;  // in join order
  std::deque<tosk_protocol::ThreadChatEntry> recent;  // the last lines, oldest first
};

// A cohort: who may join its lobby, and the lobby.
struct Cohort {
  std::set<std::string, std::less<>> allowed;
  Lobby lobby;
};

// A message for every link signed in as `nick` (only those of `device`
// when set).
struct Push {
  std::string nick;
  ServerMsg msg;
  std::optional<PeerKey> device;
};

class World {
 public:
  // The answers to one envelope, in order. Every operation with an op id
  // gets exactly one answer naming it; kinds in `ignored` get none.
  Replies handle(LinkInfo& link, const ClientEnvelope& env);
  // The link went away: its device goes offline when no other link holds it,
  // and its nick leaves its lobby.
  void link_closed(const LinkInfo& link, TimestampSecs now);
  // A control line the world knows ("say", "close-lobby", "forge-grants",
  // "withhold-grants", "withhold-one-time", "withhold-mailboxed", "dm-twice",
  // "drop-bundles", "add-device", "prefer-device", "replay-dms", "pad-whois",
  // "hold-signals", "mailbox-cap", "play-device", "reuse-one-time"); none
  // when it is not one of them, else the error text (empty on success).
  std::optional<std::string> control(const std::string& cmd, const std::string& rest);
  // Messages for other links that the last calls produced, in order.
  std::vector<Push> take_pushes() { return std::exchange(pushes, {}); }
  // What played devices did since the last call, in order.
  std::vector<PlayedNote> take_played_notes() { return std::exchange(played_notes, {}); }

  Account& account(const std::string& nick) { return accounts_[nick]; }
  const Account* find(const std::string& nick) const;

  std::set<std::string, std::less<>> ignored;  // ClientMsg kinds left unanswered

  // Board: threads and replies share one id counter, from 1.
  std::vector<tosk_protocol::BbsThread> threads;  // oldest first
  std::vector<tosk_protocol::BbsReply> replies;
  std::int64_t next_post_id = 1;
  std::set<std::string, std::less<>> subscribers;  // nicks that get board pushes
  std::map<std::int64_t, Lobby> lobbies;            // by thread id
  std::map<std::int64_t, Cohort> cohorts;           // from --cohort
  // Which lobby a nick is in: "#N" or "c#N".
  std::map<std::string, std::string, std::less<>> lobby_of;
  std::map<std::string, tosk_protocol::ClaimEntry, std::less<>> claims;
  std::int64_t next_line_id = 1;
  std::vector<Push> pushes;

  // Sealed direct messages: mailbox ids (signed, as on the wire) and the
  // test switches set by control lines.
  std::int64_t next_mailbox_id = 1;
  std::int64_t next_blob_id = 1;  // sealed files, per relay
  bool forge_grants = false;        // whois grants carry a broken signature
  bool withhold_mailboxed = false;  // no RelayDmMailboxed to the sender
  bool dm_twice = false;            // each live DM is delivered twice
  bool withhold_grants = false;     // whois answers carry no prekey grant
  bool withhold_one_time = false;   // grants carry the signed prekey alone
  bool drop_bundles = false;        // prekey bundles are answered but not kept
  std::size_t pad_whois = 0;        // invented device keys appended to every whois answer
  // A device's mailbox holds at most this many items ("mailbox-cap"); a
  // sealed DM for a full one is refused with a bare `Error` (as the relay
  // refuses a full mailbox), or with `OpResult` naming it when `cap_by_op`.
  std::optional<std::size_t> mailbox_cap;
  bool cap_by_op = false;
  // Devices the stand-in plays, by nick ("play-device"), and what they did.
  std::map<std::string, PlayedDevice, std::less<>> played;
  std::vector<PlayedNote> played_notes;
  // Nicks whose incoming signals are held back ("hold-signals"), and those held.
  std::set<std::string, std::less<>> held_signal_nicks;
  std::vector<Push> held_signals;
  // Every prekey grant whois handed out, for "reuse-one-time": (nick, grant).
  std::vector<std::pair<std::string, tosk_protocol::PrekeyGrant>> grants;
  // Every sealed DM taken for a device, for "replay-dms": (nick, device, entry).
  std::vector<std::tuple<std::string, PeerKey, MailboxEntry>> sealed_log;

  // Rendezvous points: who registered, in join order. Kept across
  // disconnects; a point goes when its last member leaves.
  std::map<tosk_protocol::RendezvousHash, std::vector<tosk_protocol::PeerRecord>> rendezvous;

 private:
  std::map<std::string, Account, std::less<>> accounts_;
};

// `OpResult` for `op` (nothing when the envelope carried no op id).
Replies op_result(std::optional<OpId> op,
                  std::optional<tosk_protocol::ProtocolErrorCode> error = std::nullopt);

}  // namespace tosk_standin
