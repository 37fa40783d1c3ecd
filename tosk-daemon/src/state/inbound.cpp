// Inbound recording on the daemon state: the sender's trust, filing into the
// inbox partition of the current nick, and the record that is published. A
// store problem only costs durability: the record is still returned and
// published.
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/inbound.h"
#include "tosk_daemon/state/inbox_partition.h"
#include "tosk_daemon/state/mention.h"
#include "tosk_daemon/state/provenance.h"
#include "tosk_daemon/state/utc_minute.h"
#include <fmt/format.h>

#include <ctime>

#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {

using tosk_protocol::Provenance;
using tosk_protocol::TransportKind;
namespace log = tosk_protocol::log;

Provenance DaemonState::resolve_provenance(std::string sender, TransportKind transport,
                                           std::optional<tosk_protocol::PeerKey> key) const {
  std::optional<tosk_protocol::PeerKey> verified;
  if (auto c = contacts.get(sender)) verified = c->verified_key();
  return provenance::resolve(std::move(sender), transport, key, verified);
}

std::shared_ptr<InboxStore> DaemonState::inbox() {
  const auto nick = this->nick();
  auto name = partition_name(nick);
  if (!name) {
    // A nick that fails the nick rules never becomes a folder name.
    log::warn("failed to open inbox partition",
              {{"error", name.error().message()}, {"partition", nick.value_or("")}});
    set_inbox_fault(name.error().message());
    return nullptr;
  }
  if (auto store = inboxes.get(*name)) return *store;
  std::shared_ptr<InboxStore> store;
  {
    // Opened once: two open instances of one partition would both append to
    // its log.
    std::lock_guard lock(inbox_open_mu_);
    if (auto held = inboxes.get(*name)) return *held;
    auto opened = InboxStore::open(inbox_dir, *name);
    if (!opened) {
      log::warn("failed to open inbox partition",
                {{"error", opened.error().message()}, {"partition", *name}});
      set_inbox_fault(opened.error().message());
      return nullptr;
    }
    inboxes.insert(*name, *opened);
    store = std::move(*opened);
  }
  // Told once, with no lock held; filing it finds the store just kept.
  if (auto lost = store->take_cursor_loss()) note_lost_cursors(*lost);
  return store;
}

void DaemonState::note_lost_cursors(const std::string& why) {
  file_own_notice(std::string(inbound::own_notice_sender),
                  WireEvent(WireEvent::System{tosk_protocol::wire::payloads::SystemNotice{
                      "inbox_cursors_lost",
                      fmt::format("the inbox's read places could not be read ({}); every message counts as unread "
                                  "again, for every consumer",
                                  tosk_protocol::escape_display(why))}}));
}

EventRecord DaemonState::record_inbound(WireEvent event, Provenance prov, Filing* filing) {
  Filing ignored = Filing::not_filed;
  Filing& outcome = filing != nullptr ? *filing : ignored;
  outcome = Filing::not_filed;
  const tosk_protocol::TimestampMs now = tosk_protocol::now_ms();
  auto filed = inbound::filing_convo(event, prov);
  if (!filed) {
    auto rec = EventRecord::local(std::move(event), now);
    rec.prov = tosk_protocol::EventProv::of(prov);
    return rec;
  }
  std::optional<std::string> known;
  if (prov.key && filed->is<tosk_protocol::convo::Dm>()) known = nick_for_peer_key(*prov.key);
  tosk_protocol::Convo convo = inbound::stable_convo(std::move(*filed), prov, known);

  const bool addressed = inbound::is_addressed(convo);
  const auto settings = cfg();
  const bool mention = settings.nick && !settings.nick->empty() && !inbound::is_own(prov, settings.nick) &&
                       mention::event_mentions(event, *settings.nick);
  const std::uint32_t flags = (addressed ? tosk_protocol::inbox_flag_addressed : 0) |
                              (mention ? tosk_protocol::inbox_flag_mention : 0);

  return file_record(tosk_protocol::InboxRecord::make(0, now, std::move(convo), std::move(prov), flags,
                                                      std::move(event)),
                     outcome);
}

EventRecord DaemonState::file_record(tosk_protocol::InboxRecord stored, Filing& outcome) {
  EventRecord rec = EventRecord::from_inbox(stored);
  auto store = inbox();
  outcome = Filing::failed;
  if (!store) return rec;

  auto appended = store->append(std::move(stored));
  if (!appended) {
    log::warn("failed to append inbox record", {{"error", appended.error().message()}});
    set_inbox_fault(appended.error().message());
  } else if (!*appended) {
    outcome = Filing::duplicate;
    log::debug("duplicate inbound record ignored");
  } else {
    outcome = Filing::stored;
    set_inbox_fault(std::nullopt);
    rec.seq = **appended;
    if (const std::size_t n = store->len(); n >= inbound::large_inbox_records) {
      log::warn("inbox log is large; retention is append-only", {{"records", n}});
    }
  }
  return rec;
}

void DaemonState::set_inbox_fault(std::optional<std::string> fault) {
  std::lock_guard lock(inbox_fault_mu_);
  inbox_fault_ = std::move(fault);
}

std::optional<std::string> DaemonState::inbox_fault() const {
  std::lock_guard lock(inbox_fault_mu_);
  return inbox_fault_;
}

void DaemonState::note_unstored_dm(const std::string& sender, const tosk_protocol::ByteArray<24>& copy) {
  // Its sender sends copies until one is stored, each as unstorable while
  // the disk is full: the user hears of the message once.
  std::string told = sender;
  told.push_back('\0');
  told.append(copy.begin(), copy.end());
  if (!unstored_dm_notices.insert(std::move(told))) return;
  const std::string why = inbox_fault().value_or("the inbox could not store it");
  // Whether its sender sends it again is that daemon's to decide: a device
  // it has not seen acknowledge gets one copy, so nothing is promised.
  const std::string who = tosk_protocol::escape_display(sender);
  log::error("a live direct message was not stored", {{"from", sender}, {"error", why}});
  file_own_notice(sender, WireEvent(WireEvent::System{tosk_protocol::wire::payloads::SystemNotice{
                              "dm_not_stored",
                              fmt::format("a direct message from {} could not be saved ({}); it was shown live only "
                                          "and is not in the inbox. It comes again only if {}'s daemon keeps it until "
                                          "this device acknowledges it, as tosk does once this device has acknowledged "
                                          "one of its messages through the relay; if it does not come again, ask {} "
                                          "to send it again",
                                          who, why, who, who)}}));
}

void DaemonState::note_unsent_dm(const dm_spool::DamagedDm& damaged) {
  const std::string to = damaged.nick ? tosk_protocol::escape_display(*damaged.nick) : "a recipient it no longer names";
  const std::string written = damaged.written ? utc_minute_text(*damaged.written) : std::string();
  const std::string what = written.empty() ? fmt::format("a direct message to {}", to)
                                           : fmt::format("a direct message to {}, written {},", to, written);
  const std::string text =
      fmt::format("{} was damaged on disk before it could be sent, and was not sent; the file is kept as {}", what,
                  tosk_protocol::escape_display(damaged.aside.string()));
  log::error("a direct message on its way was damaged on disk and not sent",
             {{"to", damaged.nick.value_or("")}, {"file", damaged.aside.string()}});
  WireEvent notice(WireEvent::System{tosk_protocol::wire::payloads::SystemNotice{"dm_not_sent", text}});
  // Filed in the conversation with the recipient, or in the one kept for a
  // recipient that no longer reads: a record outlives the start, when nobody
  // watches yet.
  file_own_notice(damaged.nick.value_or(std::string(inbound::unknown_recipient)), std::move(notice));
}

// The daemon's own word, kept in the conversation with `nick`.
void DaemonState::file_own_notice(const std::string& nick, WireEvent notice) {
  tosk_protocol::Convo convo(tosk_protocol::convo::Dm{nick});
  EventRecord rec;
  if (!this->nick()) {
    // Without a nick of the user's there is no inbox to keep it in.
    rec = EventRecord::local(std::move(notice), tosk_protocol::now_ms());
    rec.convo = convo.key();
  } else {
    tosk_protocol::Provenance prov;
    prov.from = std::string(inbound::own_notice_sender);
    prov.transport = TransportKind::local;
    prov.trust = tosk_protocol::Trust::verified;
    Filing ignored = Filing::not_filed;
    rec = file_record(tosk_protocol::InboxRecord::make(0, tosk_protocol::now_ms(), std::move(convo), std::move(prov),
                                                       tosk_protocol::inbox_flag_addressed, std::move(notice)),
                      ignored);
  }
  // No chat kind, which alone the broadcast keeps, yet the conversation's
  // own: the past events show it beside its lines, as the inbox does.
  backlog.push(*rec.convo, rec);
  broadcast(std::move(rec));
}

Filing DaemonState::file_dm_copy(WireEvent dm, std::string sender, TransportKind transport,
                                 const tosk_protocol::PeerKey& key) {
  auto prov = resolve_provenance(std::move(sender), transport, key);
  Filing filing = Filing::not_filed;
  EventRecord rec = record_inbound(std::move(dm), std::move(prov), &filing);
  if (filing != Filing::duplicate) broadcast(std::move(rec));
  return filing;
}

Filing DaemonState::publish_inbound(WireEvent event, std::string sender, TransportKind transport,
                                    std::optional<tosk_protocol::PeerKey> key) {
  auto prov = resolve_provenance(std::move(sender), transport, key);
  Filing filing = Filing::not_filed;
  broadcast(record_inbound(std::move(event), std::move(prov), &filing));
  return filing;
}

}  // namespace tosk_daemon::state
