// The driver of one outgoing direct message (outgoing.h says the rules):
// shared by the files that hold its legs, the route (driver.cpp), the
// tunnel (tunnel_leg.cpp) and the relay (relay_leg.cpp). A driver is one
// task; everything here runs on its strand, and only the book's fields are
// shared with others.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/rt/oneshot.h"
#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::outgoing::detail {

using StatePtr = std::shared_ptr<state::DaemonState>;
using MsgPtr = std::shared_ptr<state::OutgoingDm>;
using state::OutgoingStage;
using tosk_protocol::signaling::OpId;

// How a message's life ends. Every end but `stopped` removes its file.
enum class End : std::uint8_t {
  acknowledged,  // its recipient said it has it
  delivered,     // the relay took every copy and none waits for an acknowledgement
  not_sent,      // the send command answered that it was not sent
  given_up,      // the day is over; the user was told
  stopped,       // a stop: the file stays for the next start
};

// How a try over a tunnel ended.
enum class TunnelEnd : std::uint8_t {
  acknowledged,
  unreachable,  // nothing was handed over
  to_relay,     // the relay carries it now
  hold,         // held for the next tunnel
  stopping,
};

// How the message goes to a tunnel: with a notice when no key is known
// (`quiet` false), allowed to wait behind an attempt (`queue`), its clocks
// running from `from`.
struct TunnelTry {
  bool quiet = false;
  bool queue = true;
  Clock::time_point from;
};

// The next leg of a message's way.
struct Next {
  enum class Leg : std::uint8_t { tunnel, relay, held, end } leg = Leg::end;
  TunnelTry how;
  End end = End::stopped;
};

// A copy handed to the relay whose answer has not come.
struct OutCopy {
  OpId op;
  std::size_t copy = 0;  // index into the record's copies
};

// What the relay answered to one round of copies.
struct RoundTally {
  std::size_t queued = 0;
  std::size_t live = 0;
  std::size_t mailboxed = 0;
  std::size_t refused = 0;
  std::optional<std::int64_t> mailbox_id;  // the first mailboxed copy's
  std::optional<cmd::CmdErr> refusal;      // the first refusal
};

class Driver {
 public:
  enum class Origin : std::uint8_t { send, left_behind };

  Driver(StatePtr st, MsgPtr m, Origin origin, rt::Oneshot<Answer>::Sender reply, Clock::time_point sent_at,
         Clock::duration wait);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The whole life of the message; its end.
  rt::Task<End> run();

 private:
  // ---- driver.cpp ----
  rt::Task<Next> route();
  // Relaying off, the command's answer is "not sent"; on, the relay carries it.
  rt::Task<Next> relay_or_reject();
  Next after_tunnel(TunnelEnd end);
  rt::Task<Next> held();
  // Until `until`, a wake of the record, or (with `heed_stop`) the stop.
  rt::Task<void> pause(Clock::time_point until, bool heed_stop = true);
  bool answering() const { return origin_ == Origin::send && reply_open_; }
  void answer(Answer a);
  // The first move of a message left behind is made: its resend goes on.
  void started();
  void report(const state::EndReport& part);
  void set_stage(OutgoingStage stage);
  std::string file() const;
  void notice(std::string code, std::string text);
  void file_notice(std::string code, std::string text);

  // ---- tunnel_leg.cpp ----
  rt::Task<TunnelEnd> tunnel(TunnelTry how);
  rt::Task<bool> flushing_now(std::uint8_t events);

  // ---- relay_leg.cpp ----
  rt::Task<Next> relay();
  // Seals the message for every device once (a whois); none, or why not.
  rt::Task<std::optional<relay_seal::SealError>> seal();
  rt::Task<void> send_round(RoundTally& tally);
  // Takes the relay's answers that came; what they were goes into `tally`.
  void absorb_answers(RoundTally* tally);
  rt::Task<void> await_round(RoundTally& tally, Clock::time_point until);
  rt::Task<void> drop_unanswered();
  // The command's answer from its first round; an end when it was not sent.
  rt::Task<std::optional<End>> answer_first_round(const RoundTally& tally);
  bool all_done() const;
  bool awaits_acknowledgement() const;
  // Copies follow the ones that went: the message is on disk and a device
  // it goes to is known to acknowledge. Else it goes once.
  bool copies_follow() const;
  // This message's part of a report, once its round went.
  state::EndReport relayed_part() const;
  void keep_copies_on_disk();
  void tell_refusal(const cmd::CmdErr& why);
  void give_up();
  Clock::time_point give_up_at() const;

  StatePtr st_;
  MsgPtr m_;
  Origin origin_;
  rt::Oneshot<Answer>::Sender reply_;
  bool reply_open_ = true;
  Clock::time_point sent_at_;
  Clock::duration wait_;
  Clock::time_point run_start_ = Clock::now();

  std::optional<relay_seal::Presence> presence_;  // what the relay said when it was sealed
  std::size_t rounds_ = 0;                        // rounds of copies this run
  std::vector<OutCopy> out_;                      // copies the relay has not answered
  std::shared_ptr<state::EndReporter> reporter_;  // owed a part by the next move
  bool flushing_ = false;                         // a stop waits for this round's answers
  bool told_refusal_ = false;
  bool told_relay_off_ = false;
  std::optional<cmd::CmdErr> last_refusal_;
  std::size_t kept_copies_ = 0;  // envelopes the file holds
};

// The answer to a round of first copies once the relay answered them (or
// the wait ran out): taken live ("relayed", `kept` when copies follow),
// kept in a mailbox, or refused every one ("not sent"); none while that
// depends on what was never answered.
std::optional<Answer> answer_from(const RoundTally& tally, const std::string& nick, bool kept);
// An offline recipient's copies the relay never saw are taken back, all or
// none: then the answer is "peer_offline" and `out` is empty.
rt::Task<std::optional<Answer>> take_back_unseen(StatePtr st, std::vector<OutCopy>& out, const std::string& nick);

// The driver's task: runs the message's life and finishes it.
rt::Task<void> drive(StatePtr st, MsgPtr m, Driver::Origin origin, rt::Oneshot<Answer>::Sender reply,
                     Clock::time_point sent_at, Clock::duration wait);

// The peer message a tunnel carries: a direct chat whose id is its time stamp.
tosk_protocol::peer::PeerMessage chat_of(const state::OutgoingDm& m);

}  // namespace tosk_daemon::outgoing::detail
