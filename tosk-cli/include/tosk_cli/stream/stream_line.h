// What the event stream prints for one item, in every output form at once,
// and the filters that decide whether an item is printed at all (`--only`,
// mentions of the user's nick, `--since`). The human text is the shared event
// line, escaped for the terminal, or the stream's own line of a delivery
// confirmation; JSON and binary keep the raw values. Pure; thread-safe,
// except `DeliveryEcho`, which one stream owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_cli/command/grammar.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/event_record.h"

namespace tosk_cli::stream {

using command::grammar::EventOnly;

struct StreamLine {
  std::string text;       // the human line; empty when the item has none
  tosk_protocol::Bytes bytes;  // compact binary encoding
  std::string json;       // compact JSON text

  // None when the event has no human line.
  static std::optional<StreamLine> from_event(const tosk_protocol::wire::WireEvent& event);
  // Every event, for the JSON form; `text` may be empty.
  static std::optional<StreamLine> from_event_json(const tosk_protocol::wire::WireEvent& event);
  // The whole record in JSON and binary; `text` from its event.
  static std::optional<StreamLine> from_record(const tosk_protocol::EventRecord& record);
};

// The line people read for `event`: its shared event line or, for a delivery
// confirmation, which has none there, the stream's own; none for the other
// kinds without a line.
std::optional<std::string> human_text(const tosk_protocol::wire::WireEvent& event);

// The daemon publishes the "dm_sent" notice of a message its tunnel
// delivered while the send waited right before that message's delivery
// confirmation, nothing between: the confirmation is the same news, and the
// human stream shows the notice alone. Fed every event of one live stream,
// in order, before any filter.
class DeliveryEcho {
 public:
  // Whether `event` only repeats the event before it.
  bool repeats(const tosk_protocol::wire::WireEvent& event);

 private:
  bool after_notice_ = false;  // the event before was such a notice
};

// The mention test: passes unless the filter is `mention`; then the event's
// text must contain the nick, both lower-cased per code point.
bool extra_filter_passes(std::optional<EventOnly> only, const tosk_protocol::wire::WireEvent& event,
                         const std::optional<std::string>& own_nick);

// Kind filter, mention test, then (with `since_ms`) the event's own time must
// be later; kinds that carry no time pass the time test.
bool event_should_emit(std::optional<EventOnly> only, const tosk_protocol::wire::WireEvent& event,
                       const std::optional<std::string>& own_nick, std::optional<std::int64_t> since_ms);

// The same over the record's event, but the time is the record's receipt time.
bool record_should_emit(std::optional<EventOnly> only, const tosk_protocol::EventRecord& record,
                        const std::optional<std::string>& own_nick, std::optional<std::int64_t> since_ms);

// Case-insensitive (full lower-casing, per code point) substring test.
bool contains_folded(std::string_view text, std::string_view needle);

}  // namespace tosk_cli::stream
