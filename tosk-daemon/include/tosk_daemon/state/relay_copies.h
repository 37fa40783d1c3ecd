// Sealed copies handed to the relay (direct messages and invitations), each
// until the relay says what became of it: taken, pushed live or kept in the
// mailbox of an offline device, or refused. A copy counts as sent only once
// taken.
//
// The relay answers each copy with `OpResult` naming it, refused or not. A
// copy it keeps in a mailbox is announced just before by `RelayDmMailboxed`,
// which names only the nick and the mailbox id: it belongs to the oldest
// copy to that nick not announced yet. A full mailbox may also be refused by
// a bare `Error` naming nothing at all; the relay handles copies in the order
// they come, so it is the oldest copy still unanswered.
//
// One mutex over the map, held for one change; the waiter is woken after it
// is released. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_protocol/signaling/op_id.h"
#include "tosk_rt/wake.h"

namespace tosk_daemon::state {

using tosk_protocol::signaling::OpId;

// What the relay did with one copy.
struct CopyAnswer {
  enum class Kind : std::uint8_t { taken, mailboxed, refused };
  Kind kind = Kind::taken;
  std::int64_t mailbox_id = 0;  // mailboxed: the relay's id of the item
  std::optional<cmd::CmdErr> why;  // refused: the relay's error
};

class RelayCopies {
 public:
  // Watches copy `op` to `nick`; `wake` is notified once it is answered.
  // Called before the copy is queued: the answer can come at once.
  void watch(OpId op, std::string nick, std::shared_ptr<rt::Wake> wake);
  // The answer once there is one (the watch then ends); none meanwhile.
  std::optional<CopyAnswer> answer(OpId op);
  // Ends the watch of a copy whose answer is no longer awaited.
  void forget(OpId op);

  // The relay kept a copy to `nick` in its mailbox under `id`; false when no
  // watched copy to `nick` waited for that.
  bool mailboxed(const std::string& nick, std::int64_t id);
  // The relay answered `op`: taken, or refused with `why`. False when `op`
  // is not a watched copy.
  bool taken(OpId op);
  bool refused(OpId op, cmd::CmdErr why);
  // A refusal naming no copy: the oldest one unanswered, whose id is given
  // back (the relay will not answer it, so the caller drops it from the
  // outbox); none when no copy waits.
  std::optional<OpId> refused_unnamed(cmd::CmdErr why);

  std::size_t size() const;

 private:
  struct Entry {
    OpId op;
    std::string nick;
    std::shared_ptr<rt::Wake> wake;
    std::optional<std::int64_t> mailbox_id;  // announced, answer still to come
    std::optional<CopyAnswer> answer;
  };
  // Settles the watch of `op`: refused with `why`, else taken (mailboxed
  // when its id was announced), and wakes its sender. False when it is not
  // watched or was answered already.
  bool settle(OpId op, std::optional<cmd::CmdErr> why);

  mutable std::mutex mu_;
  std::uint64_t next_seq_ = 0;                      // guarded by mu_
  std::map<std::uint64_t, Entry> by_seq_;           // guarded by mu_; in the order watched
  std::map<std::uint64_t, std::uint64_t> seq_of_;   // guarded by mu_; op id -> seq
};

}  // namespace tosk_daemon::state
