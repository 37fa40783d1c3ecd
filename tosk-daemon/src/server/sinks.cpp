#include "tosk_daemon/server/sinks.h"

#include <fmt/format.h>

#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::server {

using tosk_ipc::IpcFrame;
using tosk_protocol::EventRecord;
using tosk_protocol::wire::WireEvent;

WireEvent lag_notice(std::uint64_t dropped) {
  return WireEvent::System{tosk_protocol::wire::payloads::SystemNotice::info(
      "stream_lagged", fmt::format("event stream lagged — {} event(s) dropped", dropped))};
}

rt::Task<std::optional<EventRecord>> next_record(RecordReceiver& rx) {
  auto got = co_await rx.recv();
  if (got.value) co_return *got.value;
  if (got.lagged) co_return EventRecord::local(lag_notice(got.lagged), tosk_protocol::now_ms());
  co_return std::nullopt;
}

rt::Task<void> run_event_sink(EventReceiver rx, ipc::FrameSender tx) {
  for (;;) {
    auto got = co_await rx.recv();
    std::optional<tosk_protocol::Bytes> frame;
    if (got.value) {
      frame = ipc::frame_bytes(IpcFrame(IpcFrame::Event{*got.value}));
    } else if (got.lagged) {
      frame = ipc::frame_bytes(IpcFrame(IpcFrame::Event{lag_notice(got.lagged)}));
    } else {
      co_return;  // the broadcast is gone, or the sink was cancelled
    }
    if (!frame) continue;  // cannot be framed: skip this one
    if (!co_await tx.send(std::move(*frame))) co_return;
  }
}

rt::Task<void> run_record_sink(RecordReceiver rx, ipc::FrameSender tx) {
  for (;;) {
    auto record = co_await next_record(rx);
    if (!record) co_return;
    auto frame = ipc::frame_bytes(IpcFrame(IpcFrame::Record{std::move(*record)}));
    if (!frame) continue;
    if (!co_await tx.send(std::move(*frame))) co_return;
  }
}

}  // namespace tosk_daemon::server
