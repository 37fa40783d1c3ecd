// The sinks that carry the daemon's broadcasts into one connection's writer
// channel: live client events as Event frames, or event records as Record
// frames. Each connection encodes for itself, off the publisher's path. A sink
// that falls behind loses the oldest events and tells only its own client how
// many, with a "stream_lagged" notice; it never slows the daemon down.
//
// A sink task is the only reader of its receiver. It ends when its broadcast
// closes, when the writer has gone, or when it is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "tosk_daemon/ipc/connection_io.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/broadcast.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/event_record.h"

namespace tosk_daemon::server {

using EventReceiver = rt::Broadcast<tosk_protocol::wire::WireEvent>::Receiver;
using RecordReceiver = rt::Broadcast<tosk_protocol::EventRecord>::Receiver;

// The System notice {code "stream_lagged", "event stream lagged — {n}
// event(s) dropped"}.
tosk_protocol::wire::WireEvent lag_notice(std::uint64_t dropped);

// The next record; a lag becomes a local record of the lag notice (sequence
// 0, no conversation, verified, transport "local"); none once closed.
rt::Task<std::optional<tosk_protocol::EventRecord>> next_record(RecordReceiver& rx);

// How far a running sink has written, so that a request's answer can wait
// for the events the request published: a client that subscribed and then
// asked reads them before the answer, as they happened. Thread-safe.
class SinkProgress {
 public:
  SinkProgress(rt::Executor ex, std::uint64_t start) : moved_(std::move(ex), 1), written_(start) {}

  // The sink has written everything before `position` on its broadcast.
  void advance(std::uint64_t position);
  // The sink has stopped: nothing waits for it any more.
  void end();
  // Until the sink has written everything before `position`, or has ended.
  rt::Task<void> reached(std::uint64_t position);

 private:
  rt::broadcast_detail::Wakeup moved_;
  std::atomic<std::uint64_t> written_;
  std::atomic<bool> ended_{false};
};

// `progress`, when given, follows the sink and is ended when it stops.
rt::Task<void> run_event_sink(EventReceiver rx, ipc::FrameSender tx, std::shared_ptr<SinkProgress> progress = nullptr);
rt::Task<void> run_record_sink(RecordReceiver rx, ipc::FrameSender tx,
                               std::shared_ptr<SinkProgress> progress = nullptr);

}  // namespace tosk_daemon::server
