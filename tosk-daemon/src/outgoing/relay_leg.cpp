// A message's way through the relay: sealed once per device, a copy to each
// device, then copies on the backoff to the devices that acknowledge relayed
// messages, until an acknowledgement, the end of the copies the relay has to
// take, or the day's give-up (outgoing.h says the rule).
#include <fmt/format.h>

#include <algorithm>

#include "driver.h"
#include "tosk_daemon/outgoing/answers.h"
#include "tosk_daemon/state/utc_minute.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::outgoing::detail {

namespace log = tosk_protocol::log;
namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
using state::CopyAnswer;
using state::OutgoingFields;

// Seals one envelope per device and stores them as the message's copies. A seal error passes
// through unchanged. When the message has a file, the spool record is rewritten with every
// envelope. kept_copies_ is set only when that write succeeds, so keep_copies_on_disk compares
// against what the disk really holds.
rt::Task<std::optional<relay_seal::SealError>> Driver::seal() {
  // Which device is a verified contact's is not known meanwhile: nothing is
  // sealed to whatever the relay lists.
  if (st_->contacts_damage()) co_return relay_seal::SealError::NoKeys;
  // Under contacts damage the call returns NoKeys before this line, so no seal is ever attempted
  // then.
  auto sealing = relay_seal::seal_dm_fan(st_, m_->nick, m_->text, m_->ts);
  auto fan = co_await std::move(sealing);
  if (!fan) co_return fan.error();
  // answer_first_round reads this presence: when it says offline and nothing was taken, the copies
  // the relay never saw are withdrawn.
  presence_ = fan->presence;
  std::vector<state::SealedCopy> copies;
  // The key starts empty and is filled from the record's file below. An empty file means the
  // message is not spooled, and nothing is written.
  dm_spool::SpooledDm kept{std::string(), m_->nick, m_->text, m_->ts, {}};
  for (auto& [device, sealed] : fan->envelopes) {
    // The spool record gets its own copy of the envelope here, before the next line moves the same
    // bytes into the in-memory copy.
    kept.copies.push_back(dm_spool::SpooledCopy{device, sealed});
    copies.push_back(state::SealedCopy{device, std::move(sealed)});
  }
  kept.key = st_->outgoing.with(*m_, [&](OutgoingFields& f) {
    f.copies = std::move(copies);
    return f.file;
  });
  // On disk before the first copy goes: after a restart the copies are
  // these same bytes.
  if (!kept.key.empty()) {
    // A failed write is only logged. The copies still go from memory, and kept_copies_ keeps its
    // old value.
    if (auto written = st_->outgoing_dms.rewrite(kept); !written) {
      log::warn("could not keep a direct message's envelopes on disk; after a restart it is sealed anew",
                {{"nick", m_->nick}, {"error", written.error().message()}});
    } else {
      kept_copies_ = kept.copies.size();
    }
  }
  co_return std::nullopt;
}

// Marks each copy that is not done as sent and queues it as a RelayDmToDevice to its device, in
// copy order. out_ keeps each queued op with its copy index, so absorb_answers can find the copy
// again. Done copies are skipped, yet the round still counts in rounds_.
rt::Task<void> Driver::send_round(RoundTally& tally) {
  std::vector<std::pair<std::size_t, tosk_protocol::signaling::ClientMsg>> msgs;
  std::vector<tosk_protocol::PeerKey> devices;
  st_->outgoing.with(*m_, [&](OutgoingFields& f) {
    for (std::size_t i = 0; i < f.copies.size(); ++i) {
      auto& c = f.copies[i];
      if (c.done) continue;
      // Marked before it goes: its acknowledgement can come at once.
      c.sent = true;
      msgs.emplace_back(i, client::RelayDmToDevice{m_->nick, c.device, c.sealed});
      devices.push_back(c.device);
    }
  });
  // Each device is noted as sent to before any of its copies is queued.
  for (const auto& device : devices) st_->acking_devices.note_sent(m_->nick, device);
  for (auto& [index, msg] : msgs) {
    auto queuing = st_->enqueue_copy(m_->nick, std::move(msg), m_->wake);
    const OpId op = co_await std::move(queuing);
    out_.push_back(OutCopy{op, index});
    ++tally.queued;
  }
  // rounds_ counts rounds, not copies. It feeds next_copy_after and the counts in give_up's
  // notices: after the first round it is 1, and next_copy_after(1) gives receipt_first_retry.
  ++rounds_;
}

// Takes each answered op out of out_ and leaves the unanswered ones. With a tally (a first round
// or a flush), answers are counted into it; with null, a refusal is told to the user at once. A
// refused copy is left as it was, so the next round sends it again.
void Driver::absorb_answers(RoundTally* tally) {
  bool settled = false;
  for (auto it = out_.begin(); it != out_.end();) {
    auto a = st_->relay_copies.answer(it->op);
    if (!a) {
      ++it;
      continue;
    }
    const std::size_t index = it->copy;
    it = out_.erase(it);
    if (a->kind == CopyAnswer::Kind::refused) {
      // A refusal without a reason gets a generic relay_failed error. last_refusal_ keeps the
      // latest one for give_up's notice.
      const cmd::CmdErr why = a->why.value_or(cmd::CmdErr("relay_failed", "the relay refused the message"));
      last_refusal_ = why;
      if (tally) {
        ++tally->refused;
        // Only the first refusal's reason is kept for the answer.
        if (!tally->refusal) tally->refusal = why;
      } else {
        tell_refusal(why);
      }
      continue;
    }
    const bool mailboxed = a->kind == CopyAnswer::Kind::mailboxed;
    if (tally) {
      if (mailboxed) {
        ++tally->mailboxed;
        // Only the first mailbox id is kept; answer_from reports that one.
        if (!tally->mailbox_id) tally->mailbox_id = a->mailbox_id;
      } else {
        ++tally->live;
      }
    }
    st_->outgoing.with(*m_, [&](OutgoingFields& f) {
      auto& c = f.copies[index];
      c.taken = true;
      // The mailbox keeps a copy until the device filed it. One pushed live
      // goes again only to a device that acknowledges, and only when the
      // message is on disk to go again from.
      const bool done = mailboxed || f.file.empty() || !st_->acking_devices.knows(c.device);
      // settled is set only when a copy turns done now, so copies done earlier cause no rewrite.
      if (done && !c.done) settled = true;
      c.done = c.done || done;
    });
  }
  // The spool is rewritten at most once per call, however many copies settled.
  if (settled) keep_copies_on_disk();
}

// Absorbs answers once at once, then pauses and absorbs again until every op is answered, the
// deadline passes, or the message is acknowledged.
rt::Task<void> Driver::await_round(RoundTally& tally, Clock::time_point until) {
  absorb_answers(&tally);
  while (!out_.empty() && Clock::now() < until && !m_->acked.fired()) {
    auto pausing = pause(until, false);
    co_await std::move(pausing);
    absorb_answers(&tally);
  }
}

rt::Task<void> Driver::drop_unanswered() {
  // The next round sends the same bytes: an earlier copy the relay never
  // saw need not go as well.
  for (const auto& c : out_) {
    // Forgotten first, so an answer that still arrives for this op is not counted against the next
    // round's copies.
    st_->relay_copies.forget(c.op);
    auto withdrawing = st_->outbox->withdraw(c.op);
    (void)co_await std::move(withdrawing);
  }
  out_.clear();
}

// False while there are no copies, so a message not yet sealed is never taken as delivered.
bool Driver::all_done() const {
  return st_->outgoing.with(*m_, [](const OutgoingFields& f) {
    return !f.copies.empty() && std::all_of(f.copies.begin(), f.copies.end(), [](const auto& c) { return c.done; });
  });
}

// True while some copy was taken by the relay but is not done, meaning it waits for the device's
// acknowledgement.
bool Driver::awaits_acknowledgement() const {
  return st_->outgoing.with(*m_, [](const OutgoingFields& f) {
    return std::any_of(f.copies.begin(), f.copies.end(), [](const auto& c) { return c.taken && !c.done; });
  });
}

// More copies follow only for a message on disk with an unfinished copy to a device known to
// acknowledge.
bool Driver::copies_follow() const {
  return st_->outgoing.with(*m_, [&](const OutgoingFields& f) {
    return !f.file.empty() && std::any_of(f.copies.begin(), f.copies.end(), [&](const auto& c) {
      return !c.done && st_->acking_devices.knows(c.device);
    });
  });
}

state::EndReport Driver::relayed_part() const {
  // One relayed message; once is 1 when no copies follow. For example, a message with no file
  // always reports count 1, once 1.
  return state::EndReport{.count = 1, .once = copies_follow() ? 0u : 1u};
}

// Rewrites the spool with only the copies not done. Example: three copies kept, one mailboxed,
// gives two written and kept_copies_ set to 2. An unchanged count skips the write.
void Driver::keep_copies_on_disk() {
  dm_spool::SpooledDm kept{std::string(), m_->nick, m_->text, m_->ts, {}};
  kept.key = st_->outgoing.with(*m_, [&](const OutgoingFields& f) {
    for (const auto& c : f.copies) {
      if (!c.done) kept.copies.push_back(dm_spool::SpooledCopy{c.device, c.sealed});
    }
    return f.file;
  });
  // The file keeps only what may go again; once nothing may, it goes whole.
  if (kept.key.empty() || kept.copies.empty() || kept.copies.size() == kept_copies_) return;
  if (st_->outgoing_dms.rewrite(kept)) kept_copies_ = kept.copies.size();
}

void Driver::tell_refusal(const cmd::CmdErr& why) {
  // The refusal notice is filed at most once per driver, however many rounds are refused.
  if (told_refusal_) return;
  told_refusal_ = true;
  file_notice("dm_refused", fmt::format("the relay refused your message to {} ({}); it is kept and sent again: \"{}\"",
                                        tosk_protocol::escape_display(m_->nick),
                                        tosk_protocol::escape_display(why.message),
                                        tosk_protocol::escape_display(m_->text)));
}

// The first rule that matches wins: any live copy, then any mailboxed copy, then every queued copy
// refused. Example: 3 queued, 1 refused, 2 mailboxed gives SendMailboxed; 2 queued, 1 refused, 1
// unanswered gives nothing. `kept` goes out as SendRelayed's third field.
std::optional<Answer> answer_from(const RoundTally& tally, const std::string& nick, bool kept) {
  if (tally.live > 0) return Answer(tosk_protocol::CmdResponse(resp::SendRelayed{1, true, kept}));
  if (tally.mailboxed > 0) return Answer(tosk_protocol::CmdResponse(resp::SendMailboxed{*tally.mailbox_id}));
  // "Not sent" must hold: nothing of it is anywhere.
  if (tally.queued > 0 && tally.refused == tally.queued) return std::unexpected(refused_err(nick, *tally.refusal));
  return std::nullopt;
}

// Withdraws all ops in one call. If that fails, it answers nothing and leaves out and relay_copies
// untouched. Otherwise it forgets the ops and answers that the peer is offline.
rt::Task<std::optional<Answer>> take_back_unseen(StatePtr st, std::vector<OutCopy>& out, const std::string& nick) {
  // What the relay never saw is taken back, all of it or none.
  std::vector<OpId> ops;
  for (const auto& c : out) ops.push_back(c.op);
  auto withdrawing = st->outbox->withdraw_all(ops);
  if (!co_await std::move(withdrawing)) co_return std::nullopt;
  for (const auto& op : ops) st->relay_copies.forget(op);
  out.clear();
  co_return Answer(std::unexpected(peer_offline_err(nick)));
}

// Answers from the tally. When there is no answer and the peer was offline at sealing, it tries to
// take the copies back, falling back to unconfirmed. An error answer ends the message as not_sent.
// Otherwise a refusal met among other outcomes is told once.
rt::Task<std::optional<End>> Driver::answer_first_round(const RoundTally& tally) {
  std::optional<Answer> a = answer_from(tally, m_->nick, awaits_acknowledgement());
  if (!a && presence_ == relay_seal::Presence::offline) {
    auto taking = take_back_unseen(st_, out_, m_->nick);
    a = co_await std::move(taking);
  }
  if (!a) a = Answer(tosk_protocol::CmdResponse(resp::SendRelayUnconfirmed{}));
  const bool sent = a->has_value();
  answer(std::move(*a));
  if (!sent) co_return End::not_sent;
  if (tally.refusal) tell_refusal(*tally.refusal);
  co_return std::nullopt;
}

Clock::time_point Driver::give_up_at() const {
  const auto now_ms = tosk_protocol::now_ms();
  // A timestamp in the future clamps the age to zero rather than going negative.
  const auto age = std::chrono::milliseconds(now_ms - std::min(m_->ts, now_ms));
  const auto by_age = Clock::now() + std::chrono::duration_cast<Clock::duration>(receipt_limit - age);
  // The later of two deadlines: receipt_limit counted from when the message was written, and
  // receipt_grace from this run's start. A message older than receipt_limit still gets
  // receipt_grace after a restart.
  return std::max(by_age, run_start_ + std::chrono::duration_cast<Clock::duration>(receipt_grace));
}

// Files one of two notices. If some copy was taken but never acknowledged, it may have arrived.
// Otherwise the relay never took it, and the last refusal's reason is quoted.
void Driver::give_up() {
  const std::string who = tosk_protocol::escape_display(m_->nick);
  const std::string written = state::utc_minute_text(m_->ts);
  // When the minute text is empty, the notice leaves out the "written" clause.
  const std::string when = written.empty() ? std::string() : ", written " + written + ",";
  if (awaits_acknowledgement()) {
    log::warn("a relayed direct message was never acknowledged; given up", {{"nick", m_->nick}, {"copies", rounds_}});
    file_notice("dm_unacknowledged",
                fmt::format("your message to {}{} went through the relay {} time(s) and {}'s daemon never "
                            "acknowledged it — it may not have arrived; it is not sent again: \"{}\"",
                            who, when, rounds_, who, tosk_protocol::escape_display(m_->text)));
    return;
  }
  log::warn("the relay never took a direct message; given up", {{"nick", m_->nick}, {"tries", rounds_}});
  const std::string said =
      last_refusal_ ? fmt::format(" (it said: {})", tosk_protocol::escape_display(last_refusal_->message)) : "";
  file_notice("dm_not_sent", fmt::format("your message to {}{} was not taken by the relay in {} tries{} — it did not "
                                         "arrive and is not sent again: \"{}\"",
                                         who, when, rounds_, said, tosk_protocol::escape_display(m_->text)));
}

// Each pass absorbs answers, then checks in order: acknowledged, owed tunnel reports, all done,
// stop, give-up, not yet due, relay off, unsealed. Only then does it send a round. due starts at
// now, so the first round goes without a pause.
rt::Task<Next> Driver::relay() {
  set_stage(OutgoingStage::relay);
  const Clock::time_point give_up_time = give_up_at();
  Clock::time_point due = Clock::now();
  for (;;) {
    absorb_answers(nullptr);
    if (m_->acked.fired()) {
      // The caller is answered here only if it still waits for an answer; otherwise the message
      // just ends.
      if (answering()) answer(Answer(tosk_protocol::CmdResponse(resp::SendRelayed{1, true, true})));
      started();
      co_return Next{Next::Leg::end, {}, End::acknowledged};
    }
    auto [events, owed] = st_->outgoing.take_events(*m_);
    // A tunnel's end told of while this one moved on: it says so at its
    // first round, or has said it.
    if (owed && !reporter_ && rounds_ == 0) {
      reporter_ = std::move(owed);
    } else if (owed) {
      // Before any round this message adds an empty part; after one it adds what it relayed.
      owed->add(rounds_ > 0 ? relayed_part() : state::EndReport{});
    }
    // While the caller still waits for its answer, the loop goes on, so the first round's answer
    // is given before the message ends.
    if (all_done() && !answering()) co_return Next{Next::Leg::end, {}, End::delivered};
    // A stop ends it here, unless it came from the tunnel for the stop's
    // flush: that round goes first.
    if (st_->shutdown.fired() && !flushing_) co_return Next{Next::Leg::end, {}, End::stopped};
    const auto now = Clock::now();
    if (now >= give_up_time) {
      give_up();
      co_return Next{Next::Leg::end, {}, End::given_up};
    }
    if (now < due) {
      // Never sleeps past the give-up time, so giving up is not delayed by a longer backoff.
      auto pausing = pause(std::min(due, give_up_time));
      co_await std::move(pausing);
      continue;
    }
    // Every copy reads the setting as it would go.
    if (!st_->cfg().dm_relay) {
      // Copies not yet answered are withdrawn before the message is held for a tunnel.
      auto dropping = drop_unanswered();
      co_await std::move(dropping);
      // The held notice is filed once, and not at all when a tunnel reporter will tell of the held
      // message.
      if (!told_relay_off_ && !reporter_) {
        told_relay_off_ = true;
        file_notice("dm_held", fmt::format("DM relay was turned off while your message to {} waited for its "
                                           "acknowledgement; it is not sent through the relay again and goes with "
                                           "the next direct tunnel to {}: \"{}\"",
                                           tosk_protocol::escape_display(m_->nick),
                                           tosk_protocol::escape_display(m_->nick),
                                           tosk_protocol::escape_display(m_->text)));
      }
      report(state::EndReport{.held = 1});
      co_return Next{Next::Leg::held, {}, End::stopped};
    }
    // Empty copies mean nothing is sealed yet, so sealing happens once per driver run.
    if (st_->outgoing.with(*m_, [](const OutgoingFields& f) { return f.copies.empty(); })) {
      auto sealing = seal();
      const auto failed = co_await std::move(sealing);
      if (failed) {
        const bool forged = *failed == relay_seal::SealError::GrantRejected;
        if (answering()) {
          answer(std::unexpected(forged ? forged_grant_err(m_->nick, "message") : no_key_err(m_->nick, "message")));
          co_return Next{Next::Leg::end, {}, End::not_sent};
        }
        log::warn("direct message not relayed: nothing could be sealed for the relay; kept", {{"nick", m_->nick}});
        // For a message left behind, a notice is filed only when the grant was rejected; other
        // seal failures are only logged.
        if (origin_ == Origin::left_behind && reply_open_ && forged) {
          notice("dm_not_sent",
                 fmt::format("dm to {} left on its way by the last stop is not sent yet: the relay offered a prekey "
                             "bundle that is not signed by their device's key; kept for the next tunnel to {} or the "
                             "next start",
                             m_->nick, m_->nick));
        }
        report(state::EndReport{.unsealed = 1, .grant_rejected = forged});
        co_return Next{Next::Leg::held, {}, End::stopped};
      }
    }
    // Copies the relay has not answered from the last round are withdrawn before the same bytes go
    // again.
    auto dropping = drop_unanswered();
    co_await std::move(dropping);
    RoundTally tally;
    auto sending = send_round(tally);
    co_await std::move(sending);
    report(relayed_part());
    if (answering()) {
      // The first round waits up to wait_ for the relay's answers before the caller is answered.
      auto awaiting = await_round(tally, Clock::now() + wait_);
      co_await std::move(awaiting);
      auto answering_now = answer_first_round(tally);
      const auto ended = co_await std::move(answering_now);
      if (ended) co_return Next{Next::Leg::end, {}, *ended};
    } else if (flushing_) {
      // A stop waits for these answers; the file stays unless they end it.
      auto awaiting = await_round(tally, Clock::now() + stop_flush_limit);
      co_await std::move(awaiting);
      if (tally.refusal) tell_refusal(*tally.refusal);
    }
    if (flushing_) {
      flushing_ = false;
      st_->outgoing.with(*m_, [](OutgoingFields& f) { f.flushing = false; });
    }
    if (origin_ == Origin::left_behind && reply_open_) {
      // The notice says the message went only once when no more copies follow.
      notice("dm_relayed",
             fmt::format("dm to {} left on its way by the last stop was sent via the relay (sealed end-to-end){}",
                         m_->nick, copies_follow() ? "" : once_clause(m_->nick, "it is")));
      started();
    }
    const auto after = next_copy_after(rounds_);
    // Once next_copy_after returns nothing, due is the give-up time, so the next wait ends in
    // giving up unless an acknowledgement comes.
    due = after ? Clock::now() + *after : give_up_time;
  }
}

}  // namespace tosk_daemon::outgoing::detail

namespace tosk_daemon::outgoing {

// Gives receipt_first_retry doubled copies-1 times, capped at receipt_retry_cap. It gives nothing
// for 0 or for receipt_copies and beyond. Example: 3 gives four times the first retry unless the
// cap is lower. Doubling stops once the cap is reached.
std::optional<std::chrono::seconds> next_copy_after(std::size_t copies) {
  if (copies == 0 || copies >= receipt_copies) return std::nullopt;
  std::chrono::seconds wait = receipt_first_retry;
  for (std::size_t i = 1; i < copies && wait < receipt_retry_cap; ++i) wait *= 2;
  return std::min<std::chrono::seconds>(wait, receipt_retry_cap);
}

}  // namespace tosk_daemon::outgoing
