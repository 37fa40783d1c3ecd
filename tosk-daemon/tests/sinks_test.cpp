// The event and record sinks over a socket pair: what reaches the client,
// and the lag notice a slow reader gets instead of the events it lost.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "tosk_daemon/ipc/connection_io.h"
#include "tosk_daemon/server/sinks.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"

namespace tosk_daemon::server {
namespace {

using namespace std::chrono_literals;
using tosk_ipc::IpcFrame;
using tosk_protocol::EventRecord;
using tosk_protocol::wire::WireEvent;

// Each index gives a distinct event, "n" followed by the number, so a received frame can be
// matched to the send that made it; index 44 gives "n44".
WireEvent numbered(int i) {
  return WireEvent::LobbyMemberOnline{"n" + std::to_string(i)};
}

// A sink writing into one end of a socket pair, read at the other end.
template <class T>
struct SinkRig {
  // The broadcast keeps 256 items, and both tests overfill it on purpose: 300 events lose 44, and
  // 257 records lose one.
  SinkRig() : bus(256) {
    int fds[2];
    // The ConnectionIo writes into fds[0], and the test reads what reaches the client from fds[1].
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    io = std::make_shared<ipc::ConnectionIo>(ctx.get_executor(), fds[0]);
    reader.emplace(fds[1]);
  }
  // Stopping the context first lets the runner thread's run() return even while the sink or writer
  // is still waiting, so the join cannot hang.
  ~SinkRig() {
    ctx.stop();
    if (runner.joinable()) runner.join();
  }

  template <class Sink>
  void start(Sink sink, typename rt::Broadcast<T>::Receiver rx) {
    rt::asio::co_spawn(ctx, [](auto io) -> rt::Task<void> { co_await io->run_writer(); }(io),
                       rt::asio::detached);
    // The sink gets the receiver, a sender into the connection's write queue, and nullptr as its
    // third argument.
    rt::asio::co_spawn(ctx, sink(std::move(rx), io->sender(), nullptr), rt::asio::detached);
    // Giving up the rig's own sender leaves the sink's as the one that keeps the writer going,
    // which the lag test's last check counts on when the bus closes.
    io->drop_own_sender();
    // The context runs on its own thread so that next() can block on the socket from the test
    // thread.
    runner = std::thread([this] { ctx.run(); });
  }

  std::optional<IpcFrame> next() {
    // Each read waits at most 5 s; a failed read, an empty result or a frame that will not decode
    // all give nullopt.
    auto body = reader->read_body(std::chrono::steady_clock::now() + 5s);
    if (!body || !*body) return std::nullopt;
    auto f = tosk_ipc::decode_frame(**body);
    if (!f) return std::nullopt;
    return std::move(*f);
  }

  rt::asio::io_context ctx;
  rt::Broadcast<T> bus;
  std::shared_ptr<ipc::ConnectionIo> io;
  std::optional<tosk_ipc::FrameStream> reader;
  std::thread runner;
};

TEST(EventSink, LagNoticeThenTheEventsStillHeldThenTheEnd) {
  SinkRig<WireEvent> rig;
  // Subscribing before the sends makes this receiver fall behind: 300 events into a 256-slot bus
  // leave it 44 short when the sink first reads.
  auto rx = rig.bus.subscribe(rig.ctx.get_executor());
  for (int i = 0; i < 300; ++i) rig.bus.send(numbered(i));
  rig.start(run_event_sink, std::move(rx));

  auto first = rig.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is<IpcFrame::Event>());
  // 300 - 256 = 44, reported once, before any surviving event.
  EXPECT_EQ(first->get_if<IpcFrame::Event>()->value, lag_notice(44));
  const auto* notice = first->get_if<IpcFrame::Event>()->value.get_if<WireEvent::System>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->value.code, "stream_lagged");
  EXPECT_EQ(notice->value.msg, "event stream lagged — 44 event(s) dropped");
  for (int i = 44; i < 300; ++i) {
    auto f = rig.next();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->get_if<IpcFrame::Event>()->value, numbered(i));
  }
  // Closing the bus ends the sink and then the writer, so the reader sees the stream end instead
  // of timing out.
  rig.bus.close();
  EXPECT_FALSE(rig.next()) << "the sink and then the writer end when the broadcast closes";
}

TEST(RecordSink, LagBecomesALocalRecord) {
  SinkRig<EventRecord> rig;
  auto rx = rig.bus.subscribe(rig.ctx.get_executor());
  for (int i = 0; i < 257; ++i) {
    EventRecord r = EventRecord::local(numbered(i), 5);
    // Sequence numbers run from 1 to 257, and the one dropped is seq 1, so the frame after the lag
    // record carries seq 2.
    r.seq = static_cast<std::uint64_t>(i + 1);
    rig.bus.send(std::move(r));
  }
  rig.start(run_record_sink, std::move(rx));

  auto first = rig.next();
  ASSERT_TRUE(first);
  const auto* rec = first->get_if<IpcFrame::Record>();
  ASSERT_TRUE(rec);
  // The lag record is made locally: seq 0, no conversation, an empty sender, "verified" trust and
  // "local" transport.
  EXPECT_EQ(rec->value.seq, 0u);
  EXPECT_FALSE(rec->value.convo);
  EXPECT_EQ(rec->value.prov.from, "");
  EXPECT_EQ(rec->value.prov.trust, "verified");
  EXPECT_EQ(rec->value.prov.transport, "local");
  EXPECT_EQ(rec->value.event, lag_notice(1));
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_if<IpcFrame::Record>()->value.seq, 2u);
}

}  // namespace
}  // namespace tosk_daemon::server
