/*
 * Seals a file body for each of a nick's devices and leaves the copies at the relay, waiting a
 * bounded time for their acknowledgements. seal_file yields one sealed envelope per device.
 * leave_file_at_relay queues one acknowledged message per envelope and collects answers until wait
 * runs out. It then reports success if any copy was accepted, the relay's refusal once the tally
 * is done, or a timeout. On a timeout it first tries to withdraw the unanswered messages.
 */
#include "tosk_daemon/state/relay_file_send.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/op_acks.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::state {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using StatePtr = std::shared_ptr<DaemonState>;

rt::Task<std::expected<relay_seal::SealedFan, relay_seal::SealError>> seal_file(
    StatePtr st, std::string nick, const tosk_protocol::SealedFileBody& body) {
  auto sealing = relay_seal::seal_fan(std::move(st), std::move(nick), tosk_protocol::encode(body),
                                      tosk_protocol::SealedChannel::File);
  co_return co_await std::move(sealing);
}

rt::Task<std::expected<tosk_protocol::resp::FileSealedToRelay, cmd::CmdErr>> leave_file_at_relay(
    StatePtr st, std::string nick, relay_seal::SealedFan fan, std::string name, std::uint64_t size,
    std::chrono::steady_clock::duration wait) {
  std::vector<ClientMsg> msgs;
  msgs.reserve(fan.envelopes.size());
  for (auto& [device, sealed] : fan.envelopes) msgs.emplace_back(client::RelayFileToDevice{nick, device, std::move(sealed)});
  auto queuing = enqueue_all_acked(st, std::move(msgs));
  auto tally = co_await std::move(queuing);
  auto collecting = collect_acks(st, tally);
  (void)co_await rt::with_timeout(std::move(collecting), wait);
  const std::string who = tosk_protocol::escape_display(nick);
  // One accepted device is enough to report success. The device count is clamped to the uint32
  // maximum.
  if (tally->accepted > 0) {
    log::debug("file sealed to the relay", {{"nick", nick}, {"name", name}, {"size", size}, {"devices", tally->accepted}});
    co_return tosk_protocol::resp::FileSealedToRelay{
        std::move(name), size,
        static_cast<std::uint32_t>(std::min<std::size_t>(tally->accepted, std::numeric_limits<std::uint32_t>::max()))};
  }
  // Done with nothing accepted: the refusal recorded in the tally is reported, its code kept and
  // its message added.
  if (tally->done()) {
    co_return std::unexpected(cmd::CmdErr(
        tally->refusal->code, fmt::format("the relay refused the file for {} — not sent: {}", who, tally->refusal->message)));
  }
  const long secs = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(wait).count());
  std::vector<tosk_protocol::signaling::OpId> unanswered;
  // Operations from tally->next onward are the ones whose answer was not collected before the wait
  // ended.
  for (std::size_t i = tally->next; i < tally->ops.size(); ++i) unanswered.push_back(tally->ops[i].op);
  // When the withdrawal succeeds, their pending entries are dropped and the file is reported as
  // not sent. Otherwise they were already written, and the fallthrough below applies.
  if (co_await st->outbox->withdraw_all(unanswered)) {
    for (const auto& op : unanswered) (void)st->pending_ops.drop(op.value);
    co_return std::unexpected(
        cmd::CmdErr("timeout", fmt::format("the relay did not take the file for {} within {} s — not sent", who, secs)));
  }
  // Written and not answered: the relay may well have it, and the outbox
  // sends it again after a reconnect until it answers.
  log::warn("a file for the relay is unanswered; it stays queued", {{"nick", nick}, {"name", name}});
  co_return std::unexpected(cmd::CmdErr(
      "timeout", fmt::format("the relay did not confirm the file for {} within {} s; it stays queued and may still "
                             "arrive — check with them before sending it again",
                             who, secs)));
}

}  // namespace tosk_daemon::state
