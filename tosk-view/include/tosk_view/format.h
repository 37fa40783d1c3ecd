// The one-line texts people read for client events, board threads, flux and
// relay errors, and the local and relative times inside them.
//
// Every value taken from an event or record (nicks, labels, message and board
// texts, file names, paths, codes) is passed through `escape_display` before
// it enters a line, so outside text cannot steer the terminal or forge a
// "[system]" line; the templates' own line breaks stay. `Line::from` and
// `Line::body` keep the raw values for consumers that print them their own way.
//
// Pure functions, except that the time texts read the clock and the local time
// zone; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/protocol_error.h"

namespace tosk_view::format {

// One formatted event line. Chat lines (room and direct messages) carry
// `ts`, `from` and `body`, with `chat` set; every other line is a system line.
struct Line {
  std::string text;
  std::optional<std::uint64_t> ts;
  std::optional<std::string> from;
  std::optional<std::string> body;
  bool system = true;
  bool chat = false;
  friend bool operator==(const Line&, const Line&) = default;
};

// None for the kinds that have no line (focus, lobby, room list, relay and
// sign-in state, delivery confirmations, lobby presence).
std::optional<Line> format_event(const tosk_protocol::wire::WireEvent& event);

// "delivered: #{msg_id} confirmed by {by}", a system line. Not one of
// `format_event`'s: only the event stream shows it, so the inbox, the
// histories and the other readers of event lines never count one.
Line delivery_line(const tosk_protocol::wire::payloads::DeliveryConfirmedData& confirmed);

// "[bbs #id ⬆n ◎pot] nick (age): text", or with a subject the subject in
// that place and the body on a second line indented by four spaces.
Line bbs_post(const tosk_protocol::BbsThread& thread);

// "{prefix}{id} ⬆{upvotes} ◎{pot}] {nick} ({age}): {text}".
std::string format_bbs_entry(std::string_view prefix, std::int64_t id, std::uint32_t upvotes,
                             const tosk_protocol::Flux& pot, std::string_view nick, std::int64_t ts_secs,
                             std::string_view text);

// "[flux] {amount}".
Line bbs_flux(const tosk_protocol::Flux& flux);
Line flux_line(std::string_view text);

// "[system] {code}: {msg}".
Line error(const tosk_protocol::ProtocolError& err);

// The `bbs_post` text of each thread, in order.
std::vector<std::string> list_lines(std::span<const tosk_protocol::BbsThread> threads);

// A thread and its replies as tagged lines ("[post]", "[pbody]", "[pmeta]",
// "[sep]", then "[rmeta]" and "[reply]" per reply).
std::vector<std::string> thread_lines(const tosk_protocol::BbsThread& thread,
                                      std::span<const tosk_protocol::BbsReply> replies);

// Local wall-clock "%H:%M"; empty for a time outside the calendar's years
// (-32767..32767) or one the C library cannot convert.
std::string abs_time(std::int64_t unix_secs);

// "just now" under a minute (or in the future), then "{}m", "{}h", "{}d".
std::string rel_time(std::int64_t unix_secs);
std::string rel_time(std::int64_t unix_secs, std::int64_t now_secs);

}  // namespace tosk_view::format
