// Files offered over a tunnel that can no longer go that way: a small one
// the peer never accepted goes sealed through the relay instead (unless the
// contact list is damaged), and any other ends as a failed send the user
// finds later, in `tosk recv` and in the conversation with the peer.
#include <fmt/format.h>

#include "tosk_daemon/relay/relay_file.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_file_send.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
using StatePtr = std::shared_ptr<state::DaemonState>;
using tosk_protocol::wire::WireEvent;
using tosk_protocol::wire::payloads::SystemNotice;

namespace {

// One file offered to the peer, as it stood when its way ended.
struct Offered {
  TransferId id{};
  std::string nick;
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  bool accepted = false;

  std::string who() const { return tosk_protocol::escape_display(nick); }
  std::string what() const { return tosk_protocol::escape_display(name); }
};

std::string ended(SendEnd why, const std::string& who) {
  switch (why) {
    case SendEnd::tunnel_closed:
      return fmt::format("the direct tunnel to {} closed", who);
    case SendEnd::unreachable:
      return fmt::format("{} could not be reached directly", who);
    case SendEnd::stopping:
      break;
  }
  return "this daemon stopped";
}

std::string before_accepted(const Offered& f, SendEnd why) {
  return fmt::format("{} before {} accepted {}", ended(why, f.who()), f.who(), f.what());
}

// Kept twice: in the list of transfers and, with why, in the peer's
// conversation (a FileError is filed there, and published).
void fail(state::DaemonState& st, const Offered& f, std::string reason) {
  log::info("a file offered over a tunnel was not sent", {{"nick", f.nick}, {"name", f.name}});
  st.failed_sends.add(state::transfers::FailedSends::Entry{f.id, f.nick, f.name, f.size, f.done});
  st.file_own_notice(f.nick, WireEvent(WireEvent::FileError{tosk_protocol::hex::encode(f.id), std::move(reason)}));
}

std::string seal_refusal(relay_seal::SealError e, const std::string& who) {
  if (e == relay_seal::SealError::GrantRejected) {
    return fmt::format("the relay offered a prekey bundle for {} that their device's key did not sign", who);
  }
  return fmt::format("no key of {} to seal it for", who);
}

// The relay's way for a file the peer never took: read again, sealed for
// each of the peer's devices, and told once the relay has it.
rt::Task<void> relay_instead(StatePtr st, Offered f, SendEnd why) {
  const std::string what = before_accepted(f, why);
  // Which device is the peer's verified one is not known while the contact
  // list is damaged: sealing now could reach any device the relay lists.
  if (auto damage = st->contacts_damage()) {
    fail(*st, f, fmt::format("{}, and it was not sealed for the relay while the contact list cannot be used ({}): "
                             "not sent",
                             what, damage->path.string()));
    co_return;
  }
  auto reading = rt::run_blocking([path = f.path] { return relay_file::body_for(path); });
  auto body = co_await std::move(reading);
  if (!body) {
    fail(*st, f, fmt::format("{}, and it could not be read again for the relay ({}): not sent", what, body.error().message));
    co_return;
  }
  auto sealing = state::seal_file(st, f.nick, *body);
  auto fan = co_await std::move(sealing);
  if (!fan) {
    fail(*st, f, fmt::format("{}, and it could not go through the relay either ({}): not sent", what,
                             seal_refusal(fan.error(), f.who())));
    co_return;
  }
  auto leaving = state::leave_file_at_relay(st, f.nick, std::move(*fan), body->name, body->size);
  auto left = co_await std::move(leaving);
  if (!left) {
    fail(*st, f, fmt::format("{}, and the relay did not take it either: {}", what, left.error().message));
    co_return;
  }
  st->file_own_notice(
      f.nick, WireEvent(WireEvent::System{SystemNotice{
                  "file_relayed", fmt::format("{}; it was sealed and left at the relay instead, and reaches them "
                                              "when they next connect",
                                              what)}}));
}

std::string not_sent(const Offered& f, SendEnd why) {
  const std::string again =
      why == SendEnd::stopping ? std::string()
                               : fmt::format(" — send it again once a direct tunnel to {} is up{}", f.who(),
                                             why == SendEnd::unreachable
                                                 ? " (`tosk net diag` tells whether a NAT on either side blocks it)"
                                                 : "");
  if (f.accepted) {
    return fmt::format("{} after {} of {} bytes of {}: not sent{}", ended(why, f.who()), f.done, f.size, f.what(),
                       again);
  }
  if (why == SendEnd::stopping) return fmt::format("{}: not sent", before_accepted(f, why));
  return fmt::format("{}; at {} bytes it is over the {}-byte relay cap: not sent{}", before_accepted(f, why), f.size,
                     relay_file::sealed_file_max, again);
}

}  // namespace

void end_sends_to(StatePtr st, const std::string& nick, SendEnd why) {
  std::vector<TransferId> ids;
  st->transfers.for_each([&](const TransferId& id, const TransferEntry& e) {
    if (const auto* s = std::get_if<TransferEntry::Sending>(&e.value); s && s->peer == nick) ids.push_back(id);
  });
  for (const auto& id : ids) {
    auto entry = st->transfers.erase(id);
    auto* s = entry ? std::get_if<TransferEntry::Sending>(&entry->value) : nullptr;
    if (s == nullptr) continue;
    if (s->cancel) (void)s->cancel->send(state::transfers::Cancel{});
    Offered f{id, s->peer, s->path, relay_file::offered_name(s->path), s->size_bytes, s->done_bytes,
              s->accepted_by.has_value()};
    const bool small = !f.accepted && f.size <= relay_file::sealed_file_max;
    if (!small || why == SendEnd::stopping || st->shutdown.fired()) {
      fail(*st, f, not_sent(f, why));
      continue;
    }
    // Sealing asks the relay and waits for its answer: never in the tunnel
    // event loop that called.
    rt::spawn_detached(st->executor, relay_instead(st, std::move(f), why),
                       "relaying a file offered over a tunnel failed");
  }
}

}  // namespace tosk_daemon::tunnel
