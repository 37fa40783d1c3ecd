/*
 * Tests EventStream, which turns one subscription to a Broadcast of WireEvents into
 * server-sent-event messages. Each event becomes one "data: <json>" line followed by a blank line;
 * silence for the idle period yields a keep-alive comment. An empty optional ends the stream once
 * the shutdown latch fires or the broadcast is gone. Each test runs one coroutine on the test
 * runtime; detached helper coroutines send or trigger after a short sleep while the stream is
 * waiting in next().
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "state_run.h"
#include "tosk_daemon/http/events.h"
#include "tosk_daemon/rt/timeout.h"

namespace tosk_daemon::http::events {
namespace {

using tosk_protocol::wire::WireEvent;
using tosk_protocol::wire::payloads::SystemNotice;

// The number goes into the notice text so the order of delivered events can be checked.
WireEvent numbered(int i) { return WireEvent::System{SystemNotice::info("n", std::to_string(i))}; }

// The event of one `data:` message.
nlohmann::json data_of(const std::string& msg) {
  EXPECT_TRUE(msg.starts_with("data: ")) << msg;
  EXPECT_TRUE(msg.ends_with("\n\n")) << msg;
  EXPECT_EQ(msg.find('\n'), msg.size() - 2) << "one line per event";
  // Offset 6 skips "data: " and the length minus 8 also drops the two trailing newlines, leaving
  // only the JSON.
  return nlohmann::json::parse(msg.substr(6, msg.size() - 8));
}

TEST(CockpitEvents, LaggedReaderGetsNoticeThenTheLastEventsInOrder) {
  tosk_test::run_async([](rt::Executor ex) -> rt::Task<void> {
    // Capacity 256; 300 sends before the first read leave the reader behind by 300 - 256 = 44. So
    // the stream first reports 44 dropped, then yields 44 through 299 in order.
    rt::Broadcast<WireEvent> events(256);
    rt::Latch shutdown;
    // Sent before subscribe(), so it is neither delivered nor counted among the dropped.
    events.send(numbered(-1));  // before the subscription: never sent
    EventStream stream(events.subscribe(ex), shutdown, std::chrono::hours(1));
    for (int i = 0; i < 300; ++i) events.send(numbered(i));
    auto first = co_await stream.next();
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto notice = data_of(*first);
    EXPECT_EQ(notice["System"]["code"], "stream_lagged");
    EXPECT_EQ(notice["System"]["msg"], "event stream lagged — 44 event(s) dropped");
    for (int i = 44; i < 300; ++i) {
      auto m = co_await stream.next();
      EXPECT_TRUE(m);
      if (!m) co_return;
      EXPECT_EQ(data_of(*m)["System"]["msg"], std::to_string(i));
    }
  });
}

TEST(CockpitEvents, KeepaliveAfterSilenceAndResetByMessages) {
  tosk_test::run_async([](rt::Executor ex) -> rt::Task<void> {
    rt::Broadcast<WireEvent> events(256);
    rt::Latch shutdown;
    // A 100 ms idle period; with nothing sent, the first next() yields a keep-alive.
    EventStream stream(events.subscribe(ex), shutdown, std::chrono::milliseconds(100));
    auto idle = co_await stream.next();
    EXPECT_EQ(idle, std::optional<std::string>(": keepalive\n\n"));
    // An event that arrives while the stream waits comes out, not a keep-alive.
    auto sender = [](rt::Broadcast<WireEvent>& b) -> rt::Task<void> {
      // 20 ms is well inside the 100 ms idle period, so the event arrives while next() is waiting.
      co_await rt::sleep_for(std::chrono::milliseconds(20));
      b.send(numbered(7));
    };
    boost::asio::co_spawn(ex, sender(events), boost::asio::detached);
    auto m = co_await stream.next();
    EXPECT_TRUE(m && m->starts_with("data: ")) << m.value_or("<end>");
    // The delivered event does not stop keep-alives: the next silence yields one again.
    EXPECT_EQ(co_await stream.next(), std::optional<std::string>(": keepalive\n\n"));
  });
}

TEST(CockpitEvents, LatchOrClosedBroadcastEndsTheStream) {
  tosk_test::run_async([](rt::Executor ex) -> rt::Task<void> {
    rt::Broadcast<WireEvent> events(256);
    rt::Latch shutdown;
    EventStream stream(events.subscribe(ex), shutdown, std::chrono::hours(1));
    auto firer = [](rt::Latch& l) -> rt::Task<void> {
      co_await rt::sleep_for(std::chrono::milliseconds(20));
      l.trigger();
    };
    boost::asio::co_spawn(ex, firer(shutdown), boost::asio::detached);
    // The latch ends the stream after 20 ms, long before the hour-long keep-alive would.
    EXPECT_FALSE(co_await stream.next());

    rt::Latch quiet;
    auto gone = std::make_unique<rt::Broadcast<WireEvent>>(4);
    EventStream orphan(gone->subscribe(ex), quiet, std::chrono::hours(1));
    // Destroying the broadcast after subscribing ends the orphaned stream even though its latch
    // never fires.
    gone.reset();
    EXPECT_FALSE(co_await orphan.next());
  });
}

}  // namespace
}  // namespace tosk_daemon::http::events
