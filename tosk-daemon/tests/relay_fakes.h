// Stand-ins for what the relay link waits on: a dialer with scripted
// outcomes, a read half fed by the test, a clock whose waits end at once or
// never, and version-refusal steps that record their calls. Single-threaded
// tests only.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "relay_capture.h"
#include "tosk_daemon/net/relay/link.h"
#include "tosk_daemon/net/relay/supervisor.h"
#include "tosk_protocol/log.h"

namespace tosk_test {

namespace relay = tosk_daemon::net::relay;
namespace rt = tosk_daemon::rt;
using namespace std::chrono_literals;

class FakeReader : public relay::RelayReader {
  using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, relay::ReadItem)>;

 public:
  explicit FakeReader(rt::Executor ex) : chan_(std::make_shared<Chan>(ex, 64)) {}
  void push(relay::ReadItem item) { chan_->try_send(boost::system::error_code{}, std::move(item)); }
  void push_binary(tosk_protocol::Bytes b) { push({relay::ReadItem::Kind::binary, std::move(b)}); }
  rt::Task<tosk_protocol::Result<relay::ReadItem>> read() override {
    auto [ec, item] = co_await chan_->async_receive(rt::use_tuple);
    if (ec) co_return tosk_protocol::fail("ws_read", "ws read error: " + ec.message());
    co_return item;
  }
  void close() override {
    closed = true;
    chan_->close();
  }
  std::optional<std::uint64_t> pongs_received() const override { return pongs; }
  bool closed = false;
  // What the transport reports; none: it cannot tell.
  std::optional<std::uint64_t> pongs;

 private:
  std::shared_ptr<Chan> chan_;
};

// Frames written to the sink; a ping counts as an empty entry in `pings`.
struct SinkLog {
  std::vector<tosk_protocol::Bytes> frames;
  int pings = 0;
};

class FakeSink : public relay::RelaySink {
 public:
  explicit FakeSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  rt::Task<tosk_protocol::Status> send_binary(tosk_protocol::Bytes frame) override {
    log_->frames.push_back(std::move(frame));
    co_return tosk_protocol::Status{};
  }
  rt::Task<tosk_protocol::Status> send_ping() override {
    ++log_->pings;
    co_return tosk_protocol::Status{};
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

// Each dial takes the next outcome: a refusal or error, or a link whose read
// half the test keeps (`readers`).
class FakeDialer : public relay::Dialer {
 public:
  explicit FakeDialer(rt::Executor ex) : ex_(std::move(ex)) {}
  void fail(std::string text) { script_.push_back(relay::DialError{tosk_protocol::Error("io", std::move(text)), {}}); }
  void refuse(std::uint16_t status, std::string body) {
    auto r = relay::refusal(status, body);
    script_.push_back(relay::DialError{tosk_protocol::Error("relay_refused", r.message), r});
  }
  // A link that ends as soon as it is read (the relay closed it).
  void link_closing() { script_.push_back(true); }
  // A link that stays until the test ends it.
  void link_open() { script_.push_back(false); }

  rt::Task<std::expected<relay::Dialed, relay::DialError>> dial(relay::RelayEndpoint where, std::string ua) override {
    dialed.push_back(where.host_header + where.target);
    user_agents.push_back(std::move(ua));
    if (script_.empty()) co_return std::unexpected(relay::DialError{tosk_protocol::Error("io", "no script"), {}});
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* err = std::get_if<relay::DialError>(&next)) co_return std::unexpected(std::move(*err));
    auto reader = std::make_unique<FakeReader>(ex_);
    if (std::get<bool>(next)) reader->push({relay::ReadItem::Kind::closed, {}});
    readers.push_back(reader.get());
    co_return relay::Dialed{std::make_unique<FakeSink>(sink_log), std::move(reader)};
  }

  std::vector<std::string> dialed;
  std::vector<std::string> user_agents;
  std::vector<FakeReader*> readers;  // owned by the session while it runs
  std::shared_ptr<SinkLog> sink_log = std::make_shared<SinkLog>();

 private:
  rt::Executor ex_;
  std::deque<std::variant<relay::DialError, bool>> script_;
};

// Waits listed in `hang` never end by themselves (a cancel ends them with
// false); every other wait ends at once. Every wait is recorded.
class FakeClock : public relay::LinkClock {
 public:
  explicit FakeClock(std::set<relay::Seconds> hang) : hang_(std::move(hang)) {}
  rt::Task<bool> sleep_for(relay::Seconds d) override {
    sleeps.push_back(d);
    if (!hang_.contains(d)) co_return true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_at(boost::asio::steady_timer::time_point::max());
    auto [ec] = co_await t.async_wait(rt::use_tuple);
    co_return !ec;
  }
  std::vector<relay::Seconds> sleeps;

 private:
  std::set<relay::Seconds> hang_;
};

class FakeUpdate : public relay::VersionRefusalSteps {
 public:
  rt::Task<std::optional<std::string>> check_and_stage(std::string) override {
    ++checks;
    co_return staged;
  }
  rt::Task<tosk_protocol::Status> reexec_now(std::string version) override {
    execs.push_back(std::move(version));
    co_return tosk_protocol::fail("exec", "exec failed");
  }
  std::optional<std::string> staged;
  int checks = 0;
  std::vector<std::string> execs;
};

// Captured log lines (debug and up); the sink is a plain function.
inline std::mutex capture_mu;
inline std::vector<std::string> captured_lines;
struct LogCapture {
  LogCapture() {
    tosk_protocol::log::init(tosk_protocol::log::Level::debug);
    std::lock_guard lock(capture_mu);
    captured_lines.clear();
    tosk_protocol::log::set_sink_for_tests([](std::string_view line) {
      std::lock_guard l(capture_mu);
      captured_lines.emplace_back(line);
    });
  }
  ~LogCapture() { tosk_protocol::log::set_sink_for_tests(nullptr); }
  // How many lines hold `text`.
  int count(std::string_view text) const {
    std::lock_guard lock(capture_mu);
    int n = 0;
    for (const auto& l : captured_lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::lock_guard lock(capture_mu);
    std::string out;
    for (const auto& l : captured_lines) out += l;
    return out;
  }
};

}  // namespace tosk_test
