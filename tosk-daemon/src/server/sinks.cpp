/*
 * Sinks copy one connection's broadcast stream, events or records, into its frame sender, and put
 * a lag notice where items were dropped. After each frame goes to the sender, the sink stores the
 * receiver's position in a shared SinkProgress. A waiter in reached() returns once that position
 * meets its target or the sink has ended. EndsProgress marks the end on every exit, cancellation
 * included, so a waiter is woken when the sink stops.
 */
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

// A received record passes through unchanged, a lag becomes a local record that carries the notice
// and is stamped with the current time, and nullopt means the stream has ended.
rt::Task<std::optional<EventRecord>> next_record(RecordReceiver& rx) {
  auto got = co_await rx.recv();
  if (got.value) co_return *got.value;
  if (got.lagged) co_return EventRecord::local(lag_notice(got.lagged), tosk_protocol::now_ms());
  co_return std::nullopt;
}

void SinkProgress::advance(std::uint64_t position) {
  written_.store(position, std::memory_order_release);
  moved_.try_send(boost::system::error_code{});
}

void SinkProgress::end() {
  ended_.store(true, std::memory_order_release);
  moved_.try_send(boost::system::error_code{});
}

// Returns once written_ is at least position, once the sink has ended, or when the receive fails;
// for example, with position 10 and written_ 8 it waits, and advance(10) wakes it so the loop
// exits.
rt::Task<void> SinkProgress::reached(std::uint64_t position) {
  // A wake-up left from an earlier move only costs one more look.
  while (!ended_.load(std::memory_order_acquire) && written_.load(std::memory_order_acquire) < position) {
    auto [ec] = co_await moved_.async_receive(rt::use_tuple);
    if (ec) co_return;
  }
}

namespace {

// Ends the progress however the sink stops, cancellation included.
struct EndsProgress {
  std::shared_ptr<SinkProgress> progress;
  ~EndsProgress() {
    if (progress) progress->end();
  }
};

}  // namespace

rt::Task<void> run_event_sink(EventReceiver rx, ipc::FrameSender tx, std::shared_ptr<SinkProgress> progress) {
  const EndsProgress ends{progress};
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
    // A frame that cannot be made is skipped.
    if (frame && !co_await tx.send(std::move(*frame))) co_return;
    // The position is stored only after the frame is queued, so a waiter for any position up to
    // here knows its items are already with the sender; a frame that could not be made still
    // advances it.
    if (progress) progress->advance(rx.position());
  }
}

rt::Task<void> run_record_sink(RecordReceiver rx, ipc::FrameSender tx, std::shared_ptr<SinkProgress> progress) {
  const EndsProgress ends{progress};
  for (;;) {
    auto record = co_await next_record(rx);
    if (!record) co_return;
    auto frame = ipc::frame_bytes(IpcFrame(IpcFrame::Record{std::move(*record)}));
    if (frame && !co_await tx.send(std::move(*frame))) co_return;
    if (progress) progress->advance(rx.position());
  }
}

}  // namespace tosk_daemon::server
