#include "tosk_daemon/react/sealed_dm.h"

#include "tosk_daemon/react/dm_once.h"
#include "tosk_daemon/react/open_refusal.h"
#include "tosk_daemon/react/relay_ack.h"

#include <fmt/format.h>

#include <chrono>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::react {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
namespace pl = tosk_protocol::wire::payloads;
using state::DaemonState;
using state::Filing;
using tosk_protocol::SealedChannel;
using tosk_protocol::TransportKind;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::wire::WireEvent;

std::string envelope_tag(const tosk_protocol::SealedDm& sealed) {
  return tosk_protocol::hex::encode(std::span(sealed.nonce).first(envelope_tag_bytes));
}

void note_undecryptable_dm(DaemonState& st, const std::string& from, std::optional<std::int64_t> mailbox_id,
                           const tosk_protocol::SealedDm& sealed) {
  using Kind = state::UnopenedMail::Step::Kind;
  const std::string tag = envelope_tag(sealed);
  const auto step = st.unopened_mail.note(from, tag, st.contacts.contains(from));
  const std::string who = tosk_protocol::escape_display(from);
  switch (step.kind) {
    case Kind::quiet:
      // Told before, or counted: a flood of them costs no log line each.
      log::debug("relay DM rejected (undecryptable, or its envelope did not match)", {{"from", from}});
      return;
    case Kind::count:
      log::warn("relay DMs that did not open were counted, not listed", {{"counted", step.counted}});
      st.publish_own(WireEvent(WireEvent::System{pl::SystemNotice{
          "relay_dm_undecryptable",
          fmt::format("{} direct message(s) that could not be opened were counted, not listed one by one; the "
                      "relay keeps those it holds for this device",
                      step.counted)}}));
      return;
    case Kind::more:
      log::warn("relay DM rejected (undecryptable, or its envelope did not match); more from this nick are counted",
                {{"from", from}});
      // No count in the text: the inbox keeps one copy of it, also across
      // restarts.
      st.file_own_notice(from, WireEvent(WireEvent::System{pl::SystemNotice{
                                   "relay_dm_undecryptable",
                                   fmt::format("more direct messages the relay says are from {} could not be opened; "
                                               "they are counted in the daemon's notices, not listed here",
                                               who)}}));
      return;
    case Kind::name:
      break;
  }
  log::warn("relay DM rejected (undecryptable, or its envelope did not match)", {{"from", from}});
  if (mailbox_id) {
    log::error("HELD, NOT DELETED: a mailboxed DM could not be opened — sealed to a prekey this daemon no longer "
               "holds, or altered on the way. Not acking, so the relay keeps the item; the user is told in the "
               "sender's conversation.",
               {{"from", from}, {"mailbox_id", *mailbox_id}});
  }
  // The envelope's tag names it: the relay offering the same item again
  // after a restart makes the same notice, which the inbox keeps once.
  st.file_own_notice(
      from, WireEvent(WireEvent::System{pl::SystemNotice{
                "relay_dm_undecryptable",
                fmt::format("a direct message the relay says is from {} could not be opened (envelope {}): it was "
                            "sealed to a key this device no longer holds, or altered on the way; {}",
                            who, tag,
                            mailbox_id ? "the relay keeps it" : fmt::format("ask {} to send it again", who))}}));
}

namespace {

// How long the one-time key of a message opened but not kept waits for the
// relay to take the item's acknowledgement; past it the key stays on disk
// and opens the item again should the relay offer it after a restart.
constexpr std::chrono::seconds ack_watch{60};

rt::Task<std::optional<tosk_protocol::signaling::OpId>> ack_item(std::shared_ptr<DaemonState> st,
                                                                 std::optional<std::int64_t> mailbox_id) {
  if (!mailbox_id) co_return std::nullopt;
  ClientMsg ack(client::MailboxAck{*mailbox_id});
  co_return co_await st->enqueue(std::move(ack));
}

// A message not kept leaves no pair in the replay guard: a crash before
// the relay has the acknowledgement brings the item back, and its key must
// open it again for it to be refused and acknowledged.
rt::Task<void> retire_when_acknowledged(std::shared_ptr<DaemonState> st, tosk_protocol::signaling::OpId ack,
                                        tosk_protocol::PeerKey key) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + ack_watch;
  while (co_await st->outbox->holds(ack)) {
    if (std::chrono::steady_clock::now() > deadline || st->shutdown.fired()) co_return;
    (void)co_await rt::sleep_for(20ms);
  }
  st->prekeys->retire_one_time(key);
}

// Files the opened payload; what became of it.
Filing keep(DaemonState& st, const std::string& from, const relay_seal::Opened& opened,
            const effect::fx::RecvSealedDm& e) {
  const auto& sender = e.sealed.sender_key;
  // Refused like a body that does not read: its item goes, nothing is kept.
  if (!st.accepts_line_from(from, sender)) return Filing::not_filed;
  if (opened.inner.channel == SealedChannel::Dm) {
    std::string text(opened.body.begin(), opened.body.end());
    if (!tosk_protocol::valid_utf8(text)) {
      st.remote_faults.warn("sealed DM body was not UTF-8", {{"from", from}});
      return Filing::not_filed;
    }
    // A copy sealed again after its sender's restart, one that came over a
    // tunnel first, or one offered again after the replay guard forgot it,
    // is kept once.
    pl::DmData dm{from, std::string(), std::move(text), opened.inner.ts, static_cast<std::uint64_t>(e.msg_id)};
    return file_dm_once(st, std::move(dm), TransportKind::relay_sealed, sender);
  }
  auto invite = tosk_protocol::decode<tosk_protocol::RoomInviteBody>(opened.body);
  if (!invite) {
    st.remote_faults.warn("sealed invite body did not decode", {{"from", from}});
    return Filing::not_filed;
  }
  return st.file_room_invite(from, invite->hash, std::move(invite->name), opened.inner.ts, sender);
}

}  // namespace

rt::Task<void> recv_sealed_dm(std::shared_ptr<DaemonState> st, effect::fx::RecvSealedDm e) {
  const std::string from = std::move(e.from);
  // Replays are caught before opening: a replayed forward-secret envelope
  // would otherwise fail for want of its spent one-time key and be held as
  // undecryptable. The pair is noted only once the first copy was kept, so
  // a replay's item is there already and may go.
  if (st->sealed_nonce_seen(e.sealed.sender_key.bytes, e.sealed.nonce)) {
    relay_seal::retire_one_time_of_kept(tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret()),
                                        *st->prekeys, e.sealed);
    (void)co_await ack_item(st, e.mailbox_id);
    // The same envelope as a message filed and acknowledged: its sender
    // missed the answer and sent it again. Answered again, unopened.
    if (st->sealed_nonce_seen(e.sealed.sender_key.bytes, acked_copy_id(e.sealed.nonce))) {
      log::debug("a copy of a direct message filed before is acknowledged again", {{"from", from}});
      auto answering = acknowledge_through_relay(st, from, e.sealed.sender_key, state::nonce_id(e.sealed));
      co_await std::move(answering);
      co_return;
    }
    st->remote_faults.warn("dropping a replayed sealed DM", {{"from", from}});
    co_return;
  }
  const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
  const relay_seal::Recipient me{st->nick().value_or(""), st->our_peer_key()};
  const SealedChannel allowed[] = {SealedChannel::Dm, SealedChannel::Invite};
  auto opened = relay_seal::open_checked_any(own, *st->prekeys, me, from, allowed, e.sealed);
  if (!opened) {
    log_refusal(st->remote_faults, opened.error(), from);
    note_undecryptable_dm(*st, from, e.mailbox_id, e.sealed);
    co_return;
  }
  const Filing filing = keep(*st, from, *opened, e);
  if (filing == Filing::failed) {
    // Left at the relay, which delivers it again: its one-time key must
    // still open it then. A live one is not delivered again.
    if (opened->one_time_taken) st->prekeys->give_back_one_time(*opened->one_time_taken);
    if (!e.mailbox_id && opened->inner.channel == SealedChannel::Dm) {
      st->note_unstored_dm(from, dm_copy_id(opened->inner.ts, opened->body));
    }
    co_return;
  }
  // Only what was kept takes room in the history: a line that cannot speak
  // for its nick, or does not read as one, costs nothing there, and is
  // refused the same way when it comes again.
  const bool kept = filing == Filing::stored || filing == Filing::duplicate;
  if (kept) {
    (void)st->note_sealed_nonce(e.sealed.sender_key.bytes, e.sealed.nonce);
    // Filed, then noted, then retired, whatever the relay answers: a stop
    // before the note brings back an item the key still opens and the inbox
    // keeps once; after it, the replay guard answers the item unopened.
    if (opened->one_time_taken) st->prekeys->retire_one_time(*opened->one_time_taken);
  }
  const auto ack = co_await ack_item(st, e.mailbox_id);
  if (!kept && opened->one_time_taken) retire_after_ack(st, ack, *opened->one_time_taken);
  if (opened->inner.channel == SealedChannel::Dm &&
      (filing == Filing::stored || filing == Filing::duplicate)) {
    (void)st->note_sealed_nonce(e.sealed.sender_key.bytes, acked_copy_id(e.sealed.nonce));
    auto answering = acknowledge_through_relay(st, from, e.sealed.sender_key, opened->inner.ts);
    co_await std::move(answering);
  }
}

void retire_after_ack(std::shared_ptr<DaemonState> st, std::optional<tosk_protocol::signaling::OpId> ack,
                      tosk_protocol::PeerKey key) {
  if (!ack) {
    st->prekeys->retire_one_time(key);
    return;
  }
  auto executor = st->executor;
  rt::spawn_detached(executor, retire_when_acknowledged(std::move(st), *ack, key), "retiring a one-time prekey failed");
}

}  // namespace tosk_daemon::react
