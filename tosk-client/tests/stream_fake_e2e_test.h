// Shared by the fake-daemon tests of the stream, wait and inbox verbs: the
// world pointed at the fake, and small event and record fixtures.
#pragma once

#include <map>
#include <string>

#include "daemon_process.h"
#include "tosk_cli/stream/stream_line.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_test::stream_fake {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace pl = tosk_protocol::wire::payloads;
namespace fake = tosk_ipc::testing;
using fake::FakeDaemon;
using tosk_ipc::IpcFrame;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using W = tosk_protocol::wire::WireEvent;
using Env = std::map<std::string, std::string>;

// Helpers for the fake-daemon tests: fake_env copies a world's environment and sets TOSK_SOCKET to
// the fake daemon's path. The builders make fixed events and relayed records, and event_frame and
// record_frame wrap them into IPC frames for the fake to send. human_line, json_line and
// binary_line render the same item through StreamLine, so a test can compare a verb's output byte
// for byte. closing and fallback_warning hold the exact stderr texts a test expects.
inline Env fake_env(const World& w, const FakeDaemon& d) {
  auto env = w.env();
  env["TOSK_SOCKET"] = d.path();
  return env;
}

inline W dm_from(std::string from, std::string text, std::uint64_t ts = 1'700'000'000'000) {
  return W::Dm{pl::DmData{.from = std::move(from), .text = std::move(text), .ts = ts}};
}
inline W room_msg(std::string text) {
  return W::PeerMessage{pl::PeerMessageData{.room_id = "#1", .from = "carol", .text = std::move(text), .ts = 1}};
}
inline W roster() { return W::Roster{pl::RosterData{.room_id = "#1"}}; }
// ts_secs is in seconds, unlike the millisecond timestamps of dm_from and record.
inline W board_post(std::string text, std::int64_t ts_secs) {
  return W::BbsPost{tosk_protocol::BbsThread{.nick = tosk_protocol::Nick::from_stored("dan"), .text = std::move(text),
                                             .ts = ts_secs}};
}
// Every record built here is relayed from "bob" over relay_sealed, so its provenance is the same
// in every test.
inline EventRecord record(W event, std::uint64_t ts = 1'700'000'000'000) {
  return EventRecord::relayed(std::move(event), ts, "bob", tosk_protocol::TransportKind::relay_sealed);
}

inline IpcFrame event_frame(W e) { return IpcFrame{IpcFrame::Event{std::move(e)}}; }
inline IpcFrame record_frame(EventRecord r) { return IpcFrame{IpcFrame::Record{std::move(r)}}; }

// How the stream prints one item.
inline std::string human_line(const W& e) { return tosk_cli::stream::StreamLine::from_event(e)->text + "\n"; }
inline std::string json_line(const W& e) { return tosk_cli::stream::StreamLine::from_event_json(e)->json + "\n"; }
inline std::string json_line(const EventRecord& r) { return tosk_cli::stream::StreamLine::from_record(r)->json + "\n"; }
// The rendered bytes are copied into a string and end with a newline, one line per item like the
// other renderers.
inline std::string binary_line(const EventRecord& r) {
  const auto line = tosk_cli::stream::StreamLine::from_record(r);
  return std::string(line->bytes.begin(), line->bytes.end()) + "\n";
}

// The third field of the result is always left empty.
inline CmdResponse attach_result(bool attached, bool stolen = false) {
  return CmdResponse{resp::AttachResult{attached, stolen, std::nullopt}};
}
inline CmdResponse whoami_as(std::string nick) { return CmdResponse{resp::Whoami{std::move(nick), "ab12", std::nullopt}}; }

inline const std::string closing = "event stream closed (daemon stopped or stream taken by another session)\n";

// For example, ("events", true, "x") gives "tosk: events: older daemon (x) — falling back…"; with
// older false, the middle reads "could not use the enveloped stream".
inline std::string fallback_warning(std::string_view what, bool older, std::string_view reason) {
  return "tosk: " + std::string(what) + ": " + (older ? "older daemon" : "could not use the enveloped stream") + " (" +
         std::string(reason) + ") — falling back to bare events; lines will carry no `prov` envelope\n";
}

}  // namespace tosk_test::stream_fake
