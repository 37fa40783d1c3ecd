// The unacknowledged-chat map: every direct message sent toward a tunnel,
// into a live connection or behind an attempt still under way, waits here
// under its recipient's nick until the peer acknowledges its id, or until it
// is taken out to go through the relay instead. A message whose tunnel is
// gone while it cannot go through the relay (relaying is off, or it could
// not be sealed) stays here held, with its file, for the next tunnel to the
// peer. An acknowledgement removes the message's file among the outgoing
// ones and wakes whoever waits for it; a message taken out keeps its file
// for the one who relays it.
//
// Only the tunnel's delivery of direct messages (tunnel/awaiting_ack.h) adds,
// holds and takes; the applier acknowledges. One mutex over the map, held
// for one change: never across a wait, a publish or a file operation.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tosk_daemon/relay/dm_spool.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {

// A direct message on its way to a peer over a tunnel.
struct PendingDm {
  std::uint64_t msg_id = 0;  // the id the peer acknowledges
  std::string text;
  tosk_protocol::TimestampMs sent_ts = 0;  // the message's own time stamp, kept by a relay copy
  std::string spool_key;                   // its file among the outgoing ones; empty when not on disk
  // Fires when the peer's acknowledgement arrives; made by `add` when empty.
  std::shared_ptr<rt::Latch> acked;
  // Kept for the next tunnel to the peer: no tunnel carries it now.
  bool held = false;
};

class UnackedDms {
 public:
  // `spool` holds the messages' files and must outlive the map.
  explicit UnackedDms(dm_spool::Spool& spool) : spool_(spool) {}
  UnackedDms(const UnackedDms&) = delete;
  UnackedDms& operator=(const UnackedDms&) = delete;

  // Appends the message to the nick's list and returns its latch.
  std::shared_ptr<rt::Latch> add(const std::string& nick, PendingDm dm);
  // The peer acknowledged `msg_id`: every message of the nick with that id
  // leaves the map, in order, its file is removed and its latch fires. False
  // when none waited (an acknowledgement that came late, twice, or for
  // another's message).
  bool acknowledge(const std::string& nick, std::uint64_t msg_id);
  // Takes the nick's messages out, in the order they were added.
  std::vector<PendingDm> take_all(const std::string& nick);
  // Takes one message out; none when it was acknowledged or taken already.
  std::optional<PendingDm> take(const std::string& nick, std::uint64_t msg_id);
  // The message, while it waits (held or not); a copy.
  std::optional<PendingDm> find(const std::string& nick, std::uint64_t msg_id) const;
  // Whether the message still waits, held or not.
  bool holds(const std::string& nick, std::uint64_t msg_id) const;
  // Whether the message still waits and is not held.
  bool waiting(const std::string& nick, std::uint64_t msg_id) const;
  // Holds the message for the next tunnel; false when it is gone.
  bool hold(const std::string& nick, std::uint64_t msg_id);
  // Holds every message of the nick; how many were not held before.
  std::size_t hold_all(const std::string& nick);
  // The nick's held messages, held no more (they stay in the map, sharing
  // their latches): the caller hands them to a tunnel again.
  std::vector<PendingDm> release_held(const std::string& nick);
  // The ids waiting for the nick, in order; empty when none.
  std::vector<std::uint64_t> ids(const std::string& nick) const;
  // How many held messages have a file among the outgoing ones.
  std::size_t held_on_disk() const;
  // Every nick with a message waiting.
  std::vector<std::string> nicks() const;

 private:
  dm_spool::Spool& spool_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<PendingDm>> by_nick_;  // guarded by mu_; no empty lists
};

}  // namespace tosk_daemon::state
