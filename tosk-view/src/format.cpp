/*
 * Builds the display lines. format_event visits the event's variant with an overload set. Chat
 * kinds go through chat_line, which keeps the raw sender and text beside the escaped line, and all
 * other kinds go through system_line. A catch-all lambda returns none for kinds without a line of
 * their own. Board threads and replies share format_bbs_entry, whose age comes from rel_time.
 * Cohort board events reuse those texts behind a "[b#id]" prefix.
 */
#include "tosk_view/format.h"

#include <fmt/format.h>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/display.h"

namespace tosk_view::format {

namespace {

namespace wire = tosk_protocol::wire;
using tosk_protocol::escape_display;

// Inherits each lambda's call operator, so std::visit picks the best match for each alternative;
// the generic lambda wins only where no specific one matches.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 deduces no aggregate's arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

// Line's defaults mark it as a system line with no ts, from or body.
Line system_line(std::string text) { return Line{.text = std::move(text)}; }

// " HH:MM" after the bracket of a chat line; nothing for ts 0.
std::string time_suffix(std::uint64_t ts_ms) {
  // ts is in milliseconds and 0 means no time is known; otherwise the fraction is dropped, for
  // example 61500 ms becomes abs_time(61).
  if (ts_ms == 0) return {};
  return " " + abs_time(static_cast<std::int64_t>(ts_ms / 1000));
}

Line chat_line(std::string text, std::uint64_t ts, const std::string& from, const std::string& body) {
  // ts is stored even when it is 0, so a chat Line always has one, even when its text shows no
  // time.
  return Line{.text = std::move(text), .ts = ts, .from = from, .body = body, .system = false, .chat = true};
}

// Numbered rooms ("#7", "c#3") show as themselves; a rendezvous name, an empty
// label or a malformed number reads "room …".
std::string room_display(const wire::payloads::PeerMessageData& m) {
  // The label, not the id, is what gets parsed, so a numbered id with a rendezvous-name label
  // still reads "room …".
  const std::string& label = m.room_label.empty() ? m.room_id : m.room_label;
  const auto parsed = tosk_protocol::Convo::parse_room_id(label);
  const bool numbered = parsed && (parsed->is<tosk_protocol::convo::Room>() ||
                                   parsed->is<tosk_protocol::convo::Cohort>());
  return numbered ? escape_display(label) : "room " + escape_display(label);
}

std::string reply_entry(const tosk_protocol::BbsReply& r) {
  // Replies reuse the board entry template behind an indented arrow, and format_bbs_entry supplies
  // the closing "]".
  return format_bbs_entry("  ↳ [", r.id, r.upvotes, r.pot, r.nick.str(), r.ts, r.text);
}

std::string roster_text(const wire::payloads::RosterData& r) {
  std::string members;
  for (const auto& m : r.members) {
    if (!members.empty()) members += ", ";
    members += escape_display(m.nick);
  }
  // An empty member list shows "(empty)", and a missing host shows "(relay)".
  if (r.members.empty()) members = "(empty)";
  const std::string host = r.host ? escape_display(r.host->str()) : "(relay)";
  // The mode's name is looked up by the enum's numeric value.
  return fmt::format("[system] roster {} (host={}, mode={}): {}", escape_display(r.room_id), host,
                     tosk_protocol::EnumNames<tosk_protocol::ChatMode>::names[static_cast<std::size_t>(r.mode)],
                     members);
}

std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
  // Wraps like the unsigned product it is; only the total of 0 is special.
  return total == 0 ? 0 : done * 100 / total;
}

}  // namespace

std::optional<Line> format_event(const wire::WireEvent& event) {
  using W = wire::WireEvent;
  // Alternatives with no lambda of their own fall to the last one and get none.
  return std::visit(
      Overload{
          [](const W::PeerMessage& e) -> std::optional<Line> {
            const auto& m = e.value;
            // Gives "[#7|nick] HH:MM text", or "[#7|nick] text" when ts is 0.
            return chat_line(fmt::format("[{}|{}]{} {}", room_display(m), escape_display(m.from),
                                         time_suffix(m.ts), escape_display(m.text)),
                             m.ts, m.from, m.text);
          },
          [](const W::Dm& e) -> std::optional<Line> {
            const auto& m = e.value;
            return chat_line(
                fmt::format("[{}→you]{} {}", escape_display(m.from), time_suffix(m.ts), escape_display(m.text)),
                m.ts, m.from, m.text);
          },
          [](const W::Roster& e) -> std::optional<Line> { return system_line(roster_text(e.value)); },
          [](const W::PeerLeft& e) -> std::optional<Line> {
            // Unlike chat lines, the raw room id is shown here, not room_display's form.
            return system_line(fmt::format("[system] {} left {}", escape_display(e.value.peer),
                                           escape_display(e.value.room_id)));
          },
          [](const W::BbsPost& e) -> std::optional<Line> { return bbs_post(e.value); },
          [](const W::BbsReply& e) -> std::optional<Line> { return system_line(reply_entry(e.value)); },
          [](const W::BbsFlux& e) -> std::optional<Line> { return bbs_flux(e.value); },
          [](const W::Error& e) -> std::optional<Line> { return error(e.value); },
          [](const W::System& e) -> std::optional<Line> {
            return system_line(
                fmt::format("[system] {}: {}", escape_display(e.value.code), escape_display(e.value.msg)));
          },
          [](const W::FileOffer& e) -> std::optional<Line> {
            // size_bytes is a number and needs no escaping, while every text field is escaped.
            return system_line(fmt::format("file_offer: {} wants to send {} ({} bytes) — run: tosk recv accept {}",
                                           escape_display(e.from), escape_display(e.name), e.size_bytes,
                                           escape_display(e.transfer_id)));
          },
          [](const W::FileProgress& e) -> std::optional<Line> {
            return system_line(fmt::format("file_progress: {} — {}%", escape_display(e.transfer_id),
                                           percent(e.done_bytes, e.total_bytes)));
          },
          [](const W::FileDone& e) -> std::optional<Line> {
            return system_line(
                fmt::format("file_done: {} saved to {}", escape_display(e.name), escape_display(e.dest)));
          },
          [](const W::FileError& e) -> std::optional<Line> {
            return system_line(fmt::format("file_error: {}", escape_display(e.reason)));
          },
          [](const W::RoomInvite& e) -> std::optional<Line> { return system_line(escape_display(e.text)); },
          [](const W::CohortBoardPost& e) -> std::optional<Line> {
            // Takes bbs_post's text, so a subject's indented second line is kept and the prefix
            // sits on the first line only.
            return system_line(fmt::format("[b#{}] {}", e.cohort_id, bbs_post(e.thread).text));
          },
          [](const W::CohortBoardReply& e) -> std::optional<Line> {
            return system_line(fmt::format("[b#{}] {}", e.cohort_id, reply_entry(e.reply)));
          },
          [](const auto&) -> std::optional<Line> { return std::nullopt; },
      },
      event.value);
}

std::string format_bbs_entry(std::string_view prefix, std::int64_t id, std::uint32_t upvotes,
                             const tosk_protocol::Flux& pot, std::string_view nick, std::int64_t ts_secs,
                             std::string_view text) {
  // The id and upvotes are numbers; the pot, nick and text come from outside and are escaped.
  return fmt::format("{}{} ⬆{} ◎{}] {} ({}): {}", prefix, id, upvotes, escape_display(pot.text),
                     escape_display(nick), rel_time(ts_secs), escape_display(text));
}

Line delivery_line(const wire::payloads::DeliveryConfirmedData& confirmed) {
  return system_line(fmt::format("delivered: #{} confirmed by {}", confirmed.msg_id, escape_display(confirmed.by)));
}

Line bbs_post(const tosk_protocol::BbsThread& t) {
  if (t.subject.empty()) {
    return system_line(format_bbs_entry("[bbs #", t.id, t.upvotes, t.pot, t.nick.str(), t.ts, t.text));
  }
  // Repeats format_bbs_entry's layout by hand so that the body can follow on its own line, so a
  // change to one template has to be made in the other too.
  return system_line(fmt::format("[bbs #{} ⬆{} ◎{}] {} ({}): {}\n    {}", t.id, t.upvotes,
                                 escape_display(t.pot.text), escape_display(t.nick.str()), rel_time(t.ts),
                                 escape_display(t.subject), escape_display(t.text)));
}

Line bbs_flux(const tosk_protocol::Flux& flux) { return flux_line(flux.text); }

Line flux_line(std::string_view text) { return system_line(fmt::format("[flux] {}", escape_display(text))); }

Line error(const tosk_protocol::ProtocolError& err) {
  // The code goes through as_str and is not escaped; only the message is.
  return system_line(fmt::format("[system] {}: {}", as_str(err.code), escape_display(err.msg)));
}

std::vector<std::string> list_lines(std::span<const tosk_protocol::BbsThread> threads) {
  std::vector<std::string> out;
  out.reserve(threads.size());
  // A thread with a subject gives text with an embedded newline, so one entry can span two lines.
  for (const auto& t : threads) out.push_back(bbs_post(t).text);
  return out;
}

std::vector<std::string> thread_lines(const tosk_protocol::BbsThread& t,
                                      std::span<const tosk_protocol::BbsReply> replies) {
  std::vector<std::string> out;
  // The "[post]" line appears only with a subject; without one the body comes first.
  if (!t.subject.empty()) {
    out.push_back(fmt::format("[post] #{} {}: {}", t.id, escape_display(t.nick.str()), escape_display(t.subject)));
  }
  out.push_back(fmt::format("[pbody] {}", escape_display(t.text)));
  // The reply count comes from the thread record, not from replies.size(), so it can differ from
  // the replies listed.
  out.push_back(fmt::format("[pmeta] {} · {} · ⬆{} ◎{} · {}repl", escape_display(t.nick.str()), rel_time(t.ts),
                            t.upvotes, escape_display(t.pot.text), t.reply_count));
  out.emplace_back("[sep]");
  for (const auto& r : replies) {
    out.push_back(fmt::format("[rmeta] ↳ {} · {} · ⬆{} ◎{}", escape_display(r.nick.str()), rel_time(r.ts),
                              r.upvotes, escape_display(r.pot.text)));
    // A reply's subject, when present, gets its own "[reply]" line before the text.
    if (!r.subject.empty()) out.push_back(fmt::format("[reply] {}", escape_display(r.subject)));
    out.push_back(fmt::format("[reply] {}", escape_display(r.text)));
  }
  return out;
}

}  // namespace tosk_view::format
