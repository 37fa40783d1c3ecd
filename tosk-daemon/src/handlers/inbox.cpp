#include "tosk_daemon/handlers/inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tosk_daemon/ipc/response_frames.h"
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

cmd::CmdErr refused(const tosk_protocol::Error& e) { return cmd::CmdErr(e.code(), e.message()); }

std::vector<tosk_protocol::InboxMessage> to_messages(const std::vector<InboxRecord>& records) {
  std::vector<tosk_protocol::InboxMessage> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(ui::to_inbox_message(r));
  return out;
}

// What one message takes of an answer: its text fields plus room for the
// fixed width of the others.
std::size_t inbox_message_size(const tosk_protocol::InboxMessage& m) {
  return 128 + m.convo.size() + m.from.size() + m.text.size() + m.trust.size() + m.transport.size() + m.kind.size() +
         m.room_id.value_or("").size();
}

// The longest a display line or a lone message keeps of a text when a page
// holds one message too long for a frame.
constexpr std::size_t lone_line_cap = 4096;

// Cuts a page of messages (and their lines, when the page has one per
// message) to what fits one answer frame, keeping at least the first: its
// line, then its text, is clipped when even that one does not fit. The
// number of messages left out.
std::size_t fit_inbox_page(std::vector<tosk_protocol::InboxMessage>& messages, std::vector<std::string>* lines) {
  const std::size_t budget = ipc::listing_budget;
  std::size_t used = 0;
  std::size_t keep = 0;
  for (; keep < messages.size(); ++keep) {
    const std::size_t size = inbox_message_size(messages[keep]) + (lines != nullptr ? (*lines)[keep].size() : 0);
    if (keep > 0 && used + size > budget) break;
    used += size;
  }
  if (keep == 1 && used > budget) {
    auto& m = messages.front();
    if (lines != nullptr) {
      used -= lines->front().size();
      lines->front() = ipc::clipped_text(lines->front(), lone_line_cap);
      used += lines->front().size();
    }
    if (used > budget) m.text = ipc::clipped_text(m.text, budget - (used - m.text.size()) - 64);
  }
  const std::size_t dropped = messages.size() - keep;
  messages.resize(keep);
  if (lines != nullptr) lines->resize(keep);
  return dropped;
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
  // Records a mark of the consumer's already read are not shown again.
  const auto marks = store.marks(consumer);
  out.messages = to_messages(
      store.scan_after(store.cursor(consumer), limit, std::nullopt,
                       [&marks](const InboxRecord& r) { return !inbox::InboxStore::marked(marks, r); })
          .kept);
  if (const auto left_out = fit_inbox_page(out.messages, nullptr); left_out > 0) {
    out.lines.push_back(fmt::format("({} more unread message{} not shown: the answer must fit one frame)", left_out,
                                    left_out == 1 ? "" : "s"));
  }
  out.cursor = tallies.latest_seq;
  return out;
}

// A conversation key as one shell word: "#3" would start a comment.
std::string shell_word(std::string_view key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '@' ||
           ch == '_' || ch == '-' || ch == '.';
  });
  if (plain) return std::string(key);
  return tosk_protocol::shell_quote(key);
}

// What a page cut by its limit adds: how many more follow, and the command
// line that lists the conversation from the same start far enough to show
// them (none for a start the command line cannot name).
std::string more_line(const c::InboxList& cmd, const Convo& target, std::uint64_t last, std::size_t shown,
                      std::size_t more) {
  if (cmd.since_seq) return fmt::format("({} more after [{}])", more, last);
  std::string line = "tosk inbox " + shell_word(tosk_protocol::escape_display(target.key()));
  if (cmd.unread_only) {
    line += " --unread";
    if (cmd.consumer) line += " --consumer " + shell_word(tosk_protocol::escape_display(*cmd.consumer));
  }
  return fmt::format("({} more after [{}]: `{} --limit {}` shows them)", more, last, line, shown + more);
}

inbox_resp::InboxList one_convo(const inbox::InboxStore& store, const c::InboxList& cmd, std::string_view consumer,
                                std::size_t limit) {
  const Convo target = ui::resolve_target(store.known_convos(), Convo::from_user_target(*cmd.convo));
  const std::uint64_t after =
      cmd.since_seq ? *cmd.since_seq : cmd.unread_only ? store.convo_cursor(consumer, target) : 0;
  const auto records = store.read_convo_after(target, after, limit);
  inbox_resp::InboxList out;
  out.messages = to_messages(records);
  // Peers' text goes to a terminal: escaped, so it cannot steer it.
  for (const auto& m : out.messages) {
    out.lines.push_back(fmt::format("[{}] {}: {}", m.seq, tosk_protocol::escape_display(m.from),
                                    tosk_protocol::escape_display(m.text)));
  }
  // The cursor follows the page as cut, so the caller goes on from there.
  const std::size_t left_out = fit_inbox_page(out.messages, &out.lines);
  out.cursor = out.messages.empty() ? after : out.messages.back().seq;
  // A page cut by the limit says so, or it reads as the whole conversation.
  const std::size_t more = left_out > 0 || records.size() == limit ? store.count_convo_after(target, out.cursor) : 0;
  if (left_out > 0) {
    out.lines.push_back(fmt::format("(the page ends early at [{}] to fit one frame; {} more after it)", out.cursor,
                                    more));
  } else if (more > 0) {
    out.lines.push_back(more_line(cmd, target, out.cursor, out.messages.size(), more));
  }
  if (out.lines.empty()) {
    out.lines.push_back(fmt::format("no messages in {}", tosk_protocol::escape_display(target.key())));
  }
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

namespace {

// Board threads, numbered rooms and cohorts: "#1" names thread 1, never #12.
bool numbered_convo(const Convo& c) {
  return c.is<tosk_protocol::convo::Room>() || c.is<tosk_protocol::convo::Cohort>() ||
         c.is<tosk_protocol::convo::CohortBoard>();
}

std::string_view without_at(std::string_view key) {
  if (key.starts_with('@')) key.remove_prefix(1);
  return key;
}

}  // namespace

Convo resolve_target(std::span<const Convo> known, const Convo& typed) {
  if (std::find(known.begin(), known.end(), typed) != known.end()) return typed;
  if (numbered_convo(typed)) return typed;
  const std::string typed_key = typed.key();
  const std::string_view typed_bare = without_at(typed_key);
  const Convo* found = nullptr;
  for (const auto& k : known) {
    if (numbered_convo(k)) continue;
    const std::string key = k.key();
    if (!key.starts_with(typed_key) && !without_at(key).starts_with(typed_bare)) continue;
    if (found != nullptr) return typed;  // ambiguous
    found = &k;
  }
  return found != nullptr ? *found : typed;
}

inbox_resp::Inbox inbox(const state::DaemonState& st) {
  // A summary: the latest of each conversation, its text clipped, and no
  // more conversations than one answer frame holds.
  constexpr std::size_t summary_text_cap = 16 * 1024;
  inbox_resp::Inbox out;
  std::size_t used = 0;
  std::size_t left_out = 0;
  for (const auto& [key, records] : st.backlog.snapshot()) {
    if (records.empty()) continue;
    if (used > ipc::listing_budget - 2 * (summary_text_cap + 1024)) {
      ++left_out;
      continue;
    }
    const auto& latest = records.back().event;
    if (auto entry = tosk_protocol::inbox_entry(key, latest)) {
      entry->text = ipc::clipped_text(entry->text, summary_text_cap);
      used += 256 + entry->key.size() + entry->from.size() + entry->text.size();
      out.entries.push_back(std::move(*entry));
    }
    if (auto line = tosk_view::format::format_event(latest)) {
      out.lines.push_back(
          fmt::format("[{}] {}", tosk_protocol::escape_display(key), ipc::clipped_text(line->text, summary_text_cap)));
      used += out.lines.back().size();
    }
  }
  if (left_out > 0) {
    out.lines.push_back(fmt::format("({} more conversation{} not shown: the answer must fit one frame)", left_out,
                                    left_out == 1 ? "" : "s"));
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
  return one_convo(*store, cmd, consumer, limit);
}

std::expected<inbox_resp::InboxAcked, cmd::CmdErr> inbox_mark(state::DaemonState& st, const c::InboxMark& cmd) {
  auto store = st.inbox();
  if (!store) return std::unexpected(inbox_unavailable());
  const std::string consumer(tosk_protocol::cmd::consumer_name(cmd.consumer));
  const Convo target = resolve_target(store->known_convos(), Convo::from_user_target(cmd.convo));
  // A mark past the newest record would hide the records still to come.
  if (auto ok = store->mark(consumer, target, std::min(cmd.through_seq, store->latest_seq())); !ok) {
    return std::unexpected(refused(ok.error()));
  }
  return inbox_resp::InboxAcked{consumer, store->cursor(consumer)};
}

std::expected<inbox_resp::InboxAcked, cmd::CmdErr> inbox_ack(state::DaemonState& st, const c::InboxAck& cmd) {
  auto store = st.inbox();
  if (!store) return std::unexpected(inbox_unavailable());
  const std::string consumer(tosk_protocol::cmd::consumer_name(cmd.consumer));
  // A cursor past the newest record would hide the records still to come.
  if (auto ok = store->ack(consumer, std::min(cmd.through_seq, store->latest_seq())); !ok) {
    return std::unexpected(refused(ok.error()));
  }
  return inbox_resp::InboxAcked{consumer, store->cursor(consumer)};
}

rt::Task<std::expected<inbox_resp::Recv, cmd::CmdErr>> recv(InboxStatePtr st, c::Recv cmd) {
  auto store = st->inbox();
  if (!store) co_return std::unexpected(inbox_unavailable());
  const std::size_t max = tosk_protocol::cmd::batch_size(cmd.max);
  const std::string consumer(tosk_protocol::cmd::consumer_name(cmd.consumer));
  // A reader that could never keep a place is told before it waits.
  if (auto ok = inbox::check_reader_name(consumer); !ok) co_return std::unexpected(refused(ok.error()));
  std::uint64_t after = cmd.cursor ? *cmd.cursor : store->cursor(consumer);
  std::optional<Convo> convo;
  if (cmd.convo) convo = Convo::from_user_target(*cmd.convo);
  // Records a mark of the consumer's already read are passed over.
  inbox::InboxStore::Keep keep = [filter = cmd.filter, others = not_own(st->nick()),
                                  marks = cmd.cursor ? inbox::ConvoMarks{} : store->marks(consumer)](
                                     const InboxRecord& r) {
    return others(r) && recv_keeps(filter, r) && !inbox::InboxStore::marked(marks, r);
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
  (void)fit_inbox_page(messages, nullptr);
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(messages.size()), kept.end());

  inbox_resp::Recv out;
  out.value.cursor = kept.empty() ? after : kept.back().seq;
  if (cmd.ack && out.value.cursor > after) {
    if (auto ok = store->ack(consumer, out.value.cursor); !ok) co_return std::unexpected(refused(ok.error()));
  }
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

rt::Task<dispatch::Outcome> handle(InboxStatePtr st, c::InboxMark cmd) {
  auto out = ui::inbox_mark(*st, cmd);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return tosk_protocol::CmdResponse(std::move(*out));
}

rt::Task<dispatch::Outcome> handle(InboxStatePtr st, c::Recv cmd) {
  auto out = co_await ui::recv(st, std::move(cmd));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return tosk_protocol::CmdResponse(std::move(*out));
}

}  // namespace tosk_daemon::handlers
