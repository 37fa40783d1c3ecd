#include "tosk_daemon/handlers/inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/inbound.h"
#include "tosk_ipc/frame.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/display.h"
#include "tosk_view/format.h"

namespace tosk_daemon::handlers {

namespace inbox_resp = tosk_protocol::resp;
using tosk_protocol::Convo;
using tosk_protocol::InboxRecord;
using tosk_protocol::cmd::RecvFilter;
using InboxStatePtr = std::shared_ptr<state::DaemonState>;

namespace {

cmd::CmdErr inbox_unavailable() { return cmd::CmdErr("inbox_unavailable", "inbox unavailable"); }

std::vector<tosk_protocol::InboxMessage> to_messages(const std::vector<InboxRecord>& records) {
  std::vector<tosk_protocol::InboxMessage> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(ui::to_inbox_message(r));
  return out;
}

// How many of `ms`, from the first, fit in one answer frame, with room to
// spare for the envelope around them; at least one. Each message is bounded
// by its text fields plus the fixed width of the others.
std::size_t fitting_prefix(const std::vector<tosk_protocol::InboxMessage>& ms) {
  constexpr std::size_t budget = tosk_ipc::max_frame_len - 64 * 1024;
  std::size_t used = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const auto& m = ms[i];
    used += 128 + m.convo.size() + m.from.size() + m.text.size() + m.trust.size() + m.transport.size() +
            m.kind.size() + m.room_id.value_or("").size();
    if (used > budget) return std::max<std::size_t>(i, 1);
  }
  return ms.size();
}

std::string unread_line(const tosk_protocol::InboxUnread& u) {
  std::string line = fmt::format("{}  {} unread", tosk_protocol::escape_display(u.convo), u.count);
  if (u.mentions > 0) line += fmt::format(" · {} mention{}", u.mentions, u.mentions == 1 ? "" : "s");
  return line;
}

// Keeps what others wrote: the user's own lines come back from rooms and
// lobbies, and are neither unread nor news to wait for.
inbox::InboxStore::Keep not_own(std::optional<std::string> own_nick) {
  return [own = std::move(own_nick)](const InboxRecord& r) { return !state::inbound::is_own(r.prov, own); };
}

inbox_resp::InboxList summary(const inbox::InboxStore& store, std::string_view consumer, std::size_t limit,
                              std::optional<std::string> own_nick) {
  inbox_resp::InboxList out;
  auto tallies = store.unread_by_convo(consumer, not_own(std::move(own_nick)));
  for (const auto& t : tallies.tallies) {
    out.unread.push_back(tosk_protocol::InboxUnread::of(t.convo.key(), t.count, t.mentions));
    out.lines.push_back(unread_line(out.unread.back()));
  }
  if (out.lines.empty()) out.lines.emplace_back("no unread messages");
  out.lines.push_back(fmt::format(
      "(unread is relative to consumer '{}' — each label keeps its own cursor, advanced by `tosk wait --ack` "
      "and by reading a conversation with `tosk inbox <convo>`; pass --consumer to count against another)",
      tosk_protocol::escape_display(consumer)));
  out.messages = to_messages(store.read_after(store.cursor(consumer), limit));
  out.cursor = tallies.latest_seq;
  return out;
}

inbox_resp::InboxList one_convo(const inbox::InboxStore& store, std::string_view typed, std::uint64_t after,
                                std::size_t limit) {
  const Convo target = ui::resolve_target(store.known_convos(), Convo::from_user_target(typed));
  const auto records = store.read_convo_after(target, after, limit);
  inbox_resp::InboxList out;
  out.messages = to_messages(records);
  // Peers' text goes to a terminal: escaped, so it cannot steer it.
  for (const auto& m : out.messages) {
    out.lines.push_back(fmt::format("[{}] {}: {}", m.seq, tosk_protocol::escape_display(m.from),
                                    tosk_protocol::escape_display(m.text)));
  }
  if (out.lines.empty()) {
    out.lines.push_back(fmt::format("no messages in {}", tosk_protocol::escape_display(target.key())));
  }
  out.cursor = records.empty() ? after : records.back().seq;
  return out;
}

}  // namespace

namespace ui {

tosk_protocol::InboxMessage to_inbox_message(const InboxRecord& record) {
  return tosk_protocol::InboxMessage::of(record.seq, record.convo.key(), record.ts, record.prov,
                                         record.mention(), record.addressed(), record.event);
}

bool recv_keeps(RecvFilter filter, const InboxRecord& record) {
  switch (filter) {
    case RecvFilter::all:
      return true;
    case RecvFilter::for_me:
      return record.addressed() || record.mention();
    case RecvFilter::dm:
      return record.convo.is<tosk_protocol::convo::Dm>();
    case RecvFilter::board:
      return record.convo.is<tosk_protocol::convo::CohortBoard>();
  }
  return false;
}

Convo resolve_target(std::span<const Convo> known, const Convo& typed) {
  if (std::find(known.begin(), known.end(), typed) != known.end()) return typed;
  const auto* dm = typed.get_if<tosk_protocol::convo::Dm>();
  if (dm == nullptr) return typed;
  std::string_view prefix = dm->value;
  if (prefix.starts_with('@')) prefix.remove_prefix(1);
  const Convo* found = nullptr;
  for (const auto& k : known) {
    const auto* other = k.get_if<tosk_protocol::convo::Dm>();
    if (other == nullptr || !std::string_view(other->value).starts_with(prefix)) continue;
    if (found != nullptr) return typed;  // ambiguous
    found = &k;
  }
  return found != nullptr ? *found : typed;
}

inbox_resp::Inbox inbox(const state::DaemonState& st) {
  inbox_resp::Inbox out;
  for (const auto& [key, records] : st.backlog.snapshot()) {
    if (records.empty()) continue;
    const auto& latest = records.back().event;
    if (auto entry = tosk_protocol::inbox_entry(key, latest)) out.entries.push_back(std::move(*entry));
    if (auto line = tosk_view::format::format_event(latest)) {
      out.lines.push_back(fmt::format("[{}] {}", tosk_protocol::escape_display(key), line->text));
    }
  }
  if (out.lines.empty()) return inbox_resp::Inbox{{"no recent inbound messages"}, {}};
  return out;
}

inbox_resp::InboxList inbox_list(state::DaemonState& st, const c::InboxList& cmd) {
  auto store = st.inbox();
  if (!store) return inbox_resp::InboxList{{"inbox unavailable"}, {}, {}, 0};
  const std::size_t limit = tosk_protocol::cmd::batch_size(cmd.limit);
  const std::string_view consumer = tosk_protocol::cmd::consumer_name(cmd.consumer);
  if (!cmd.convo) return summary(*store, consumer, limit, st.nick());
  const std::uint64_t after = cmd.since_seq ? *cmd.since_seq : cmd.unread_only ? store->cursor(consumer) : 0;
  return one_convo(*store, *cmd.convo, after, limit);
}

std::expected<inbox_resp::InboxAcked, cmd::CmdErr> inbox_ack(state::DaemonState& st, const c::InboxAck& cmd) {
  auto store = st.inbox();
  if (!store) return std::unexpected(inbox_unavailable());
  const std::string consumer(tosk_protocol::cmd::consumer_name(cmd.consumer));
  // A cursor past the newest record would hide the records still to come.
  store->ack(consumer, std::min(cmd.through_seq, store->latest_seq()));
  return inbox_resp::InboxAcked{consumer, store->cursor(consumer)};
}

rt::Task<std::expected<inbox_resp::Recv, cmd::CmdErr>> recv(InboxStatePtr st, c::Recv cmd) {
  auto store = st->inbox();
  if (!store) co_return std::unexpected(inbox_unavailable());
  const std::size_t max = tosk_protocol::cmd::batch_size(cmd.max);
  const std::string consumer(tosk_protocol::cmd::consumer_name(cmd.consumer));
  std::uint64_t after = cmd.cursor ? *cmd.cursor : store->cursor(consumer);
  std::optional<Convo> convo;
  if (cmd.convo) convo = Convo::from_user_target(*cmd.convo);
  inbox::InboxStore::Keep keep = [filter = cmd.filter, others = not_own(st->nick())](const InboxRecord& r) {
    return others(r) && recv_keeps(filter, r);
  };

  // Records the filter drops are read past, not counted in `max`: a filter
  // that matches rarely still reaches the record it waits for.
  std::vector<InboxRecord> kept;
  if (cmd.wait_ms == 0) {
    kept = store->scan_after(after, max, convo, keep).kept;
  } else {
    // The partition follows the nick: a daemon that signs in (or is told
    // another nick) mid-wait files into another store, which the wait must
    // follow or it never sees another record.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cmd.wait_ms);
    for (;;) {
      const auto slice_end = std::min(deadline, std::chrono::steady_clock::now() + partition_recheck);
      kept = co_await store->wait_after(after, max, convo, slice_end, keep);
      if (!kept.empty() || std::chrono::steady_clock::now() >= deadline) break;
      auto current = st->inbox();
      if (current && current != store) {
        store = std::move(current);
        if (!cmd.cursor) after = store->cursor(consumer);
      }
    }
  }

  // A batch of long records that would outgrow the answer's frame ends
  // early, `more` set: otherwise the answer fails after the cursor moved
  // past records the caller never got.
  auto messages = to_messages(kept);
  const std::size_t fit = fitting_prefix(messages);
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(fit), messages.end());
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(fit), kept.end());

  inbox_resp::Recv out;
  out.value.cursor = kept.empty() ? after : kept.back().seq;
  if (cmd.ack && out.value.cursor > after) store->ack(consumer, out.value.cursor);
  out.value.more = !store->scan_after(out.value.cursor, 1, convo, keep).kept.empty();
  out.value.messages = std::move(messages);
  co_return out;
}

}  // namespace ui

rt::Task<dispatch::Outcome> handle(InboxStatePtr st, c::Inbox) {
  co_return tosk_protocol::CmdResponse(ui::inbox(*st));
}

rt::Task<dispatch::Outcome> handle(InboxStatePtr st, c::InboxList cmd) {
  co_return tosk_protocol::CmdResponse(ui::inbox_list(*st, cmd));
}

rt::Task<dispatch::Outcome> handle(InboxStatePtr st, c::InboxAck cmd) {
  auto out = ui::inbox_ack(*st, cmd);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return tosk_protocol::CmdResponse(std::move(*out));
}

rt::Task<dispatch::Outcome> handle(InboxStatePtr st, c::Recv cmd) {
  auto out = co_await ui::recv(st, std::move(cmd));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return tosk_protocol::CmdResponse(std::move(*out));
}

}  // namespace tosk_daemon::handlers
