// Something sealed once that nobody acknowledges (a room invitation): a copy
// to each device, answered as a direct message's first copies are.
#include "driver.h"
#include "tosk_daemon/rt/timeout.h"

namespace tosk_daemon::outgoing {

namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
using detail::OutCopy;
using state::CopyAnswer;

// Queues one copy per envelope, all with index 0 and one shared wake. It polls the answers until
// every copy is answered or `wait` passes, sleeping on the wake with a timeout. The result comes
// from answer_from with kept false; an offline recipient's unseen copies are taken back, and
// unconfirmed is the fallback.
rt::Task<Answer> relay_once(std::shared_ptr<state::DaemonState> st, std::string nick, relay_seal::SealedFan fan,
                            Clock::duration wait) {
  auto wake = std::make_shared<rt::Wake>(st->executor);
  std::vector<OutCopy> out;
  detail::RoundTally tally;
  for (auto& [device, sealed] : fan.envelopes) {
    tosk_protocol::signaling::ClientMsg msg(client::RelayDmToDevice{nick, device, std::move(sealed)});
    auto queuing = st->enqueue_copy(nick, std::move(msg), wake);
    out.push_back(OutCopy{co_await std::move(queuing), 0});
    ++tally.queued;
  }
  const auto until = Clock::now() + wait;
  for (;;) {
    for (auto it = out.begin(); it != out.end();) {
      auto a = st->relay_copies.answer(it->op);
      if (!a) {
        ++it;
        continue;
      }
      it = out.erase(it);
      if (a->kind == CopyAnswer::Kind::refused) {
        ++tally.refused;
        // Only the first refusal's reason is kept, with a generic error when the relay gave none.
        if (!tally.refusal) tally.refusal = a->why.value_or(cmd::CmdErr("relay_failed", "the relay refused it"));
      } else if (a->kind == CopyAnswer::Kind::mailboxed) {
        ++tally.mailboxed;
        if (!tally.mailbox_id) tally.mailbox_id = a->mailbox_id;
      } else {
        ++tally.live;
      }
    }
    // The loop ends when every copy is answered or the wait is over.
    if (out.empty() || Clock::now() >= until) break;
    auto waking = wake->wait();
    (void)co_await rt::with_timeout(std::move(waking), until - Clock::now());
  }
  std::optional<Answer> answer = detail::answer_from(tally, nick, false);
  if (!answer && fan.presence == relay_seal::Presence::offline) {
    auto taking = detail::take_back_unseen(st, out, nick);
    answer = co_await std::move(taking);
  }
  // Answers that come later go nowhere.
  for (const auto& c : out) st->relay_copies.forget(c.op);
  // Reached when no copy was taken, none refused them all, and nothing could be taken back.
  if (!answer) answer = Answer(tosk_protocol::CmdResponse(resp::SendRelayUnconfirmed{}));
  co_return std::move(*answer);
}

}  // namespace tosk_daemon::outgoing
