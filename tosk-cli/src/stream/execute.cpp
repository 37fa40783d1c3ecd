/*
 * Runs the events and board-listing commands, writing each item to the output stream as a human
 * line, JSON text or encoded bytes. execute picks the board listing, a one-time snapshot, or a
 * live follow. For scripts, following tries the enveloped record stream first and drops to bare
 * events with a warning, and snapshots likewise try records before the daemon's plain snapshot.
 * Every path builds one Filter from the request, looks up the user's nick only for the mention
 * filter, and writes through write_line, failing with an "io" error once the stream goes bad.
 */
#include "tosk_cli/stream/execute.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/stream/attach.h"
#include "tosk_cli/stream/board_text.h"
#include "tosk_cli/stream/stream_line.h"
#include "tosk_cli/tts.h"
#include "tosk_protocol/bytes.h"
#include "tosk_view/recent.h"

namespace tosk_cli::stream {

namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using ctx::Format;
using tosk_ipc::IpcClient;
using tosk_protocol::Status;

// What every item of one events stream is judged by.
struct Filter {
  std::optional<EventOnly> only;
  std::optional<std::string> nick;
  std::optional<std::int64_t> since;

  bool passes(const tosk_protocol::wire::WireEvent& event) const { return event_should_emit(only, event, nick, since); }
  bool passes(const tosk_protocol::EventRecord& record) const { return record_should_emit(only, record, nick, since); }
};

// A since value above the largest int64 is capped rather than cast: 2^63 becomes 2^63−1. A plain
// cast would turn it negative and let every timed item through.
Filter filter_of(const EventsRequest& request) {
  Filter f{request.only, std::nullopt, std::nullopt};
  if (request.since) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    f.since = static_cast<std::int64_t>(*request.since > max ? max : *request.since);
  }
  return f;
}

// Checks the stream state after a write. Once a write fails the stream stays bad, so every later
// check fails too.
Status written(std::ostream& out) {
  if (!out) return tosk_protocol::fail("io", "write the event stream");
  return {};
}

Status write_line(Format format, const StreamLine& line, std::ostream& out) {
  switch (format) {
    case Format::human: out.write(line.text.data(), static_cast<std::streamsize>(line.text.size())); break;
    case Format::json: out.write(line.json.data(), static_cast<std::streamsize>(line.json.size())); break;
    case Format::binary: {
      const auto chars = tosk_protocol::as_chars(line.bytes);
      out.write(chars.data(), static_cast<std::streamsize>(chars.size()));
      break;
    }
  }
  // Every form, binary included, ends with a newline; the caller decides when to flush.
  out.put('\n');
  return written(out);
}

Status flush(std::ostream& out) {
  out.flush();
  return written(out);
}

// The human form reads the line alone.
std::optional<StreamLine> human_line(const tosk_protocol::wire::WireEvent& event) {
  auto text = human_text(event);
  if (!text) return std::nullopt;
  return StreamLine{std::move(*text), {}, {}};
}

// The daemon closing the stream is a normal end: the notice goes to stderr and the command
// succeeds.
Status closed_by_daemon() {
  std::fputs("event stream closed (daemon stopped or stream taken by another session)\n", stderr);
  std::fflush(stderr);
  return {};
}

Status plain_snapshot(const EventsRequest& request, Format format, std::ostream& out) {
  auto answer = ipc::spawn::one_shot(cmd::Cmd{cmd::Snapshot{}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto* snap = answer->get_if<resp::Snapshot>();
  if (snap == nullptr) return tosk_protocol::fail("unexpected_response", "unexpected snapshot response");
  Filter filter = filter_of(request);
  // The nick is fetched only for the mention filter; if it cannot be had, no item passes.
  if (filter.only == EventOnly::Mention) filter.nick = fetch_nick_once();
  for (const auto& [convo, events] : snap->value.recent) {
    for (const auto& event : events) {
      // Scripts read the past events as the records would give them,
      // without the confirmations kept for people.
      if (format != Format::human && tosk_view::recent::stream_only(event)) continue;
      if (!filter.passes(event)) continue;
      std::optional<StreamLine> line;
      switch (format) {
        case Format::human: line = human_line(event); break;
        case Format::json: line = StreamLine::from_event_json(event); break;
        case Format::binary: line = StreamLine::from_event(event); break;
      }
      // An event with no line in the chosen form is skipped.
      if (!line) continue;
      if (auto s = write_line(format, *line, out); !s) return s;
    }
  }
  // Lines are flushed once, after the whole snapshot is written.
  return flush(out);
}

Status records_snapshot(const EventsRequest& request, Format format, std::ostream& out) {
  auto snapshot = fetch_record_snapshot();
  if (const auto* fallback = std::get_if<RecordsFallback>(&snapshot)) {
    fallback->warn("event snapshot");
    // Without a record snapshot, the daemon's plain snapshot is used: the lines lack the record
    // envelope but follow the same filter.
    return plain_snapshot(request, format, out);
  }
  Filter filter = filter_of(request);
  if (filter.only == EventOnly::Mention) filter.nick = fetch_nick_once();
  for (const auto& record : std::get<0>(snapshot)) {
    // Records are judged by the record's own time, not the inner event's.
    if (!filter.passes(record)) continue;
    const auto line = StreamLine::from_record(record);
    if (!line) continue;
    if (auto s = write_line(format, *line, out); !s) return s;
  }
  return flush(out);
}

Status live_records(IpcClient client, const EventsRequest& request, Format format, std::ostream& out) {
  Filter filter = filter_of(request);
  filter.nick = resolve_mention_nick(client, filter.only);
  for (;;) {
    auto record = client.read_record();
    if (!record) return std::unexpected(std::move(record.error()));
    // An empty read means the daemon closed the stream.
    if (!*record) return closed_by_daemon();
    if (!filter.passes(**record)) continue;
    const auto line = StreamLine::from_record(**record);
    if (!line) continue;
    if (auto s = write_line(format, *line, out); !s) return s;
    // Each line is flushed as it comes, so a reader of piped output sees it without waiting for a
    // buffer to fill.
    if (auto s = flush(out); !s) return s;
  }
}

Status live_events(IpcClient client, const EventsRequest& request, Format format, std::ostream& out) {
  Filter filter = filter_of(request);
  filter.nick = resolve_mention_nick(client, filter.only);
  DeliveryEcho echo;
  for (;;) {
    auto event = client.read_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (!*event) return closed_by_daemon();
    // The echo tracker sees every event before filtering. A dm_sent notice that the filter drops
    // still marks the delivery confirmation after it as a repeat.
    const bool repeated = echo.repeats(**event);
    if (!filter.passes(**event)) continue;
    // Only people are spared the repeat; scripts get every confirmation.
    if (repeated && format == Format::human) continue;
    if (auto s = emit_event(format, out, **event); !s) return s;
  }
}

Status follow(const EventsRequest& request, Format format, std::ostream& out) {
  std::optional<IpcClient> reuse;
  // Human output always uses bare events. Other formats try the records stream first and, when the
  // daemon was older, reuse its connection for the bare attach.
  if (format != Format::human) {
    auto attached = attach_records_client();
    if (auto* client = std::get_if<IpcClient>(&attached)) return live_records(std::move(*client), request, format, out);
    auto& fallback = std::get<RecordsFallback>(attached);
    fallback.warn("live event stream");
    reuse = std::move(fallback.client);
  }
  auto client = attach_events_client(std::move(reuse), request.take);
  if (!client) return std::unexpected(std::move(client.error()));
  return live_events(std::move(*client), request, format, out);
}

Status board_list(const BoardListRequest& request, Format format, std::ostream& out) {
  auto answer = ipc::spawn::one_shot(cmd::Cmd{cmd::BbsList{request.limit, std::nullopt}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto* list = answer->get_if<resp::BbsList>();
  if (list == nullptr) return tosk_protocol::fail("unexpected_response", "unexpected bbs_list response");
  // Any non-human format, binary included, gets the list as JSON.
  auto text = render_bbs_list(format != Format::human, std::move(list->threads));
  if (!text) return std::unexpected(std::move(text.error()));
  *text += '\n';
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  if (auto s = written(out); !s) return s;
  return flush(out);
}

}  // namespace

// JSON lines are never spoken. Human and binary lines go through maybe_tts, but only when the
// event has a line in that form.
Status emit_event(Format format, std::ostream& out, const tosk_protocol::wire::WireEvent& event) {
  if (format == Format::json) {
    const auto line = StreamLine::from_event_json(event);
    if (!line) return {};
    if (auto s = write_line(format, *line, out); !s) return s;
    return flush(out);
  }
  const auto line = format == Format::human ? human_line(event) : StreamLine::from_event(event);
  if (!line) return {};
  maybe_tts(event);
  if (auto s = write_line(format, *line, out); !s) return s;
  return flush(out);
}

Status execute(StreamRequest request, Format format, std::ostream& out) {
  if (const auto* board = std::get_if<BoardListRequest>(&request)) return board_list(*board, format, out);
  const auto& events = std::get<EventsRequest>(request);
  if (!events.no_follow) return follow(events, format, out);
  // A human snapshot reads the daemon's plain snapshot directly; scripts try the record snapshot
  // first.
  if (format == Format::human) return plain_snapshot(events, format, out);
  return records_snapshot(events, format, out);
}

}  // namespace tosk_cli::stream
