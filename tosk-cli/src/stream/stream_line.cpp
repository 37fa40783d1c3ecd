/*
 * Builds the output lines for streamed events and records, and decides which of them an events
 * filter lets through. Each StreamLine holds three forms (human text, encoded bytes and JSON
 * text), and the writer picks one by format. The filters check the event kind; then, for mentions,
 * whether the user's nick appears in the event's text, compared by lower-cased code points; then
 * whether the item is newer than the since time in milliseconds. DeliveryEcho tracks a
 * confirmation that follows a sent-DM notice, so that human output can skip it.
 */
#include "tosk_cli/stream/stream_line.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "tosk_protocol/display.h"
#include "tosk_view/format.h"

namespace tosk_cli::stream {

namespace {

namespace wire = tosk_protocol::wire;
using W = wire::WireEvent;

// glibc's C.UTF-8 case tables, through a handle of our own: the process
// locale stays whatever the program set (or "C", where towlower knows ASCII
// only).
locale_t utf8_locale() {
  // Made once. If the C.UTF-8 locale is missing, newlocale gives a null handle and folding drops
  // to ASCII-only lower-casing.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Code points, each lower-cased; a byte that is not UTF-8 stays a value of
// its own that no character can equal.
std::u32string folded(std::string_view s) {
  const locale_t loc = utf8_locale();
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = tosk_protocol::utf8_sequence(s, i, cp);
    if (n == 0) {
      // An invalid byte 0xFF becomes 0x1100FF, past the last code point, so it matches only the
      // same invalid byte.
      out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    else if (cp < 0x80) cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The mention filter passes every kind here; extra_filter_passes does the text check.
bool kind_passes(std::optional<EventOnly> only, const W& e) {
  if (!only) return true;
  switch (*only) {
    case EventOnly::Peer: return e.is<W::PeerMessage>();
    case EventOnly::Dm: return e.is<W::Dm>();
    case EventOnly::Room: return e.is<W::PeerMessage>() || e.is<W::Roster>() || e.is<W::PeerLeft>();
    case EventOnly::Bbs: return e.is<W::BbsPost>() || e.is<W::BbsReply>();
    case EventOnly::System: return e.is<W::Error>() || e.is<W::System>() || e.is<W::DeliveryConfirmed>();
    case EventOnly::Mention: return true;
  }
  return true;
}

// A kind with no text searched here can never match the mention filter.
const std::string* searched_text(const W& e) {
  if (const auto* m = e.get_if<W::PeerMessage>()) return &m->value.text;
  if (const auto* m = e.get_if<W::Dm>()) return &m->value.text;
  if (const auto* m = e.get_if<W::BbsPost>()) return &m->value.text;
  if (const auto* m = e.get_if<W::BbsReply>()) return &m->value.text;
  if (const auto* m = e.get_if<W::System>()) return &m->value.msg;
  if (const auto* m = e.get_if<W::RoomInvite>()) return &m->text;
  if (const auto* m = e.get_if<W::CohortBoardPost>()) return &m->thread.text;
  if (const auto* m = e.get_if<W::CohortBoardReply>()) return &m->reply.text;
  return nullptr;
}

// Board times are whole seconds: 1700000000 becomes 1700000000000. A product past the int64 range
// is pinned to the limit on its sign's side.
std::int64_t saturating_ms(std::int64_t secs) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &ms)) {
    return secs < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

// Values of 2^63 and above become 2^63−1, so they stay later than any since.
std::int64_t clamp_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// The event's own time in milliseconds, for the kinds that carry one.
std::optional<std::int64_t> event_time_ms(const W& e) {
  // Message, DM and invite times are already milliseconds and are only clamped; board times are
  // seconds and are scaled.
  if (const auto* m = e.get_if<W::PeerMessage>()) return clamp_ms(m->value.ts);
  if (const auto* m = e.get_if<W::Dm>()) return clamp_ms(m->value.ts);
  if (const auto* m = e.get_if<W::RoomInvite>()) return clamp_ms(m->ts);
  if (const auto* m = e.get_if<W::BbsPost>()) return saturating_ms(m->value.ts);
  if (const auto* m = e.get_if<W::BbsReply>()) return saturating_ms(m->value.ts);
  if (const auto* m = e.get_if<W::CohortBoardPost>()) return saturating_ms(m->thread.ts);
  if (const auto* m = e.get_if<W::CohortBoardReply>()) return saturating_ms(m->reply.ts);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> human_text(const W& event) {
  if (const auto* d = event.get_if<W::DeliveryConfirmed>()) return tosk_view::format::delivery_line(d->value).text;
  auto line = tosk_view::format::format_event(event);
  if (!line) return std::nullopt;
  return std::move(line->text);
}

// Returns true only for a delivery confirmation directly after a System notice with code dm_sent.
// Every event, matching or not, resets the state.
bool DeliveryEcho::repeats(const W& event) {
  const bool echo = after_notice_ && event.is<W::DeliveryConfirmed>();
  const auto* notice = event.get_if<W::System>();
  after_notice_ = notice != nullptr && notice->value.code == "dm_sent";
  return echo;
}

// The codecs write into memory and cannot fail, so every item serialises.
std::optional<StreamLine> StreamLine::from_event(const W& event) {
  auto line = tosk_view::format::format_event(event);
  if (!line) return std::nullopt;
  return StreamLine{std::move(line->text), tosk_protocol::encode(event), tosk_protocol::to_json_text(event)};
}

// Always gives a line, with empty text when the event has no human form, so JSON output covers
// every event.
std::optional<StreamLine> StreamLine::from_event_json(const W& event) {
  return StreamLine{human_text(event).value_or(std::string()), tosk_protocol::encode(event),
                    tosk_protocol::to_json_text(event)};
}

// Records take their human text from the inner event but encode the whole record, envelope
// included.
std::optional<StreamLine> StreamLine::from_record(const tosk_protocol::EventRecord& record) {
  return StreamLine{human_text(record.event).value_or(std::string()), tosk_protocol::encode(record),
                    tosk_protocol::to_json_text(record)};
}

// A case-insensitive substring test on folded code points: "hey NICK" contains "nick".
bool contains_folded(std::string_view text, std::string_view needle) {
  const std::u32string t = folded(text);
  const std::u32string n = folded(needle);
  return t.find(n) != std::u32string::npos;
}

bool extra_filter_passes(std::optional<EventOnly> only, const W& event, const std::optional<std::string>& own_nick) {
  if (only != EventOnly::Mention) return true;
  // Without a known nick, no event counts as a mention.
  if (!own_nick) return false;
  const std::string* text = searched_text(event);
  return text != nullptr && contains_folded(*text, *own_nick);
}

bool event_should_emit(std::optional<EventOnly> only, const W& event, const std::optional<std::string>& own_nick,
                       std::optional<std::int64_t> since_ms) {
  if (!kind_passes(only, event) || !extra_filter_passes(only, event, own_nick)) return false;
  if (!since_ms) return true;
  const auto t = event_time_ms(event);
  // Events with no time of their own pass the since filter; timed ones must be strictly later.
  return !t || *t > *since_ms;
}

bool record_should_emit(std::optional<EventOnly> only, const tosk_protocol::EventRecord& record,
                        const std::optional<std::string>& own_nick, std::optional<std::int64_t> since_ms) {
  if (!kind_passes(only, record.event) || !extra_filter_passes(only, record.event, own_nick)) return false;
  // Records use the record's own time, clamped like message times.
  return !since_ms || clamp_ms(record.ts) > *since_ms;
}

}  // namespace tosk_cli::stream
