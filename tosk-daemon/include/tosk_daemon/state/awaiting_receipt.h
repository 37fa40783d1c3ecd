// Direct messages the relay carried, until the recipient's daemon says it
// filed them. The relay's live push has no receipt of its own: a message
// pushed into a daemon that cannot store it (a full disk) or that dies at
// that moment is gone, so the sender keeps each one (its file among the
// outgoing ones included) until an acknowledgement names it, and sends it
// again meanwhile. A relayed copy is acknowledged by its time stamp (the
// recipient knows no other id of it); a tunnel's copy by the id it carried.
// Either ends the message.
//
// Only the relay's receipt watch (tunnel/relay_receipt.h) adds and takes;
// the applier acknowledges. One mutex over the map, held for one change:
// never across a wait, a publish or a file operation. Thread-safe.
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

// A direct message handed to the relay, waiting for its recipient's word.
struct RelayedDm {
  std::uint64_t msg_id = 0;  // the send's id: what `delivery_confirmed` names
  std::string text;
  tosk_protocol::TimestampMs sent_ts = 0;  // sealed into every copy; a relayed copy is acknowledged by it
  std::string spool_key;                   // its file among the outgoing ones; empty when not on disk
  // Fires when the acknowledgement arrives; made by `add` when empty.
  std::shared_ptr<rt::Latch> acked;
};

class AwaitingReceipt {
 public:
  // `spool` holds the messages' files and must outlive the map.
  explicit AwaitingReceipt(dm_spool::Spool& spool) : spool_(spool) {}
  AwaitingReceipt(const AwaitingReceipt&) = delete;
  AwaitingReceipt& operator=(const AwaitingReceipt&) = delete;

  // Keeps the message for `nick` and returns its latch. A message of the
  // nick with the same time stamp waits already (a second path relayed it):
  // none, and the caller's file, a second copy of the same one, goes.
  std::shared_ptr<rt::Latch> add(const std::string& nick, RelayedDm dm);
  // `nick` acknowledged `id`, the time stamp of a relayed copy or the id of
  // a tunnel's: the message leaves the map, its file is removed and its
  // latch fires. Its send's id; none when no message of the nick matched.
  std::optional<std::uint64_t> acknowledge(const std::string& nick, std::uint64_t id);
  // The message of `nick` sent at `sent_ts`, still waiting; a copy.
  std::optional<RelayedDm> find(const std::string& nick, tosk_protocol::TimestampMs sent_ts) const;
  // Takes the message out; none when it was acknowledged or taken already.
  std::optional<RelayedDm> take(const std::string& nick, tosk_protocol::TimestampMs sent_ts);
  // How many messages wait, and how many of them have a file.
  std::size_t size() const;
  std::size_t on_disk() const;

 private:
  dm_spool::Spool& spool_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<RelayedDm>> by_nick_;  // guarded by mu_; no empty lists
};

}  // namespace tosk_daemon::state
