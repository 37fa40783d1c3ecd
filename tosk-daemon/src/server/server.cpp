#include "tosk_daemon/server/server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../ipc/listener_impl.h"
#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_daemon/policy/summary.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/server/request_dispatch.h"
#include "tosk_daemon/server/sinks.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_ipc/envelope.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::server {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
namespace resp = tosk_protocol::resp;
namespace c = tosk_protocol::cmd;
using tosk_protocol::Bytes;
using tosk_protocol::CmdResponse;

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The connection's one sink task, stoppable from the server loop. Both run
// on the connection's strand, so the signal is only touched there.
class SinkSlot {
 public:
  bool occupied() const { return static_cast<bool>(cancel_); }

  void start_events(rt::Executor ex, const state::DaemonState& st, ipc::FrameSender tx) {
    auto rx = st.events->subscribe(ex);
    auto progress = std::make_shared<SinkProgress>(ex, rx.position());
    auto sink = run_event_sink(std::move(rx), std::move(tx), progress);
    start(ex, std::move(sink), std::move(progress),
          [events = st.events] { return events->sent(); });
  }
  void start_records(rt::Executor ex, const state::DaemonState& st, ipc::FrameSender tx) {
    auto rx = st.subscribe_records(ex);
    auto progress = std::make_shared<SinkProgress>(ex, rx.position());
    auto sink = run_record_sink(std::move(rx), std::move(tx), progress);
    start(ex, std::move(sink), std::move(progress),
          [&records = st.records] { return records.sent(); });
  }
  void abort() {
    if (cancel_) cancel_->emit(asio::cancellation_type::terminal);
    cancel_.reset();
    progress_.reset();
  }
  // Until the sink has written what was published so far: an answer sent
  // after this follows the events its request published.
  rt::Task<void> caught_up() {
    if (!progress_) co_return;
    auto progress = progress_;
    co_await progress->reached(published_());
  }

 private:
  void start(rt::Executor ex, rt::Task<void> sink, std::shared_ptr<SinkProgress> progress,
             std::function<std::uint64_t()> published) {
    abort();
    cancel_ = std::make_shared<asio::cancellation_signal>();
    progress_ = std::move(progress);
    published_ = std::move(published);
    asio::co_spawn(ex, std::move(sink),
                   asio::bind_cancellation_slot(cancel_->slot(), [keep = cancel_](std::exception_ptr) {}));
  }

  std::shared_ptr<asio::cancellation_signal> cancel_;
  std::shared_ptr<SinkProgress> progress_;
  std::function<std::uint64_t()> published_;
};

// Everything one connection owns; lives in its server task.
struct Connection {
  std::shared_ptr<state::DaemonState> st;
  ServerOptions options;
  std::uint64_t id = 0;
  std::shared_ptr<ipc::ConnectionIo> io;
  caller::CallerCtx caller;
  SinkSlot sink;
  std::shared_ptr<WorkBudget> budget;
};

Bytes ok(std::string_view id, CmdResponse r) { return ipc::make_ok_response(id, r); }

// The stream commands change this connection and are answered here, without
// the consent policy; everything else takes the general path.
rt::Task<std::optional<Bytes>> dispatch_request(Connection& conn, tosk_ipc::IpcRequest req) {
  auto ex = co_await asio::this_coro::executor;
  auto& cmd = req.cmd;
  if (cmd.is<c::Subscribe>() || cmd.is<c::Attach>()) {
    if (!conn.sink.occupied()) {
      conn.sink.start_events(ex, *conn.st, conn.io->sender());
    }
    if (cmd.is<c::Subscribe>()) co_return ok(req.id, resp::Subscribed{true});
    co_return ok(req.id, resp::AttachResult{true, false, std::nullopt});
  }
  if (cmd.is<c::Detach>()) {
    conn.sink.abort();
    co_return ok(req.id, resp::Detached{true});
  }
  if (const auto* hello = cmd.get_if<c::Hello>()) {
    conn.caller.agent_label = hello->agent_label;
    conn.caller.client = hello->client;
    log::debug("ipc caller declared", {{"label", policy::display_label(conn.caller.agent_label.value_or(""))}});
    co_return ok(req.id, resp::Hello{conn.caller.agent_label});
  }
  if (cmd.is<c::AttachRecords>()) {
    conn.sink.abort();
    conn.sink.start_records(ex, *conn.st, conn.io->sender());
    co_return ok(req.id, resp::AttachResult{true, false, std::nullopt});
  }
  co_return co_await dispatch_general(conn.st, conn.caller, std::move(req.id), std::move(cmd),
                                      conn.io->sender(), conn.budget, conn.options.approval_wait);
}

// The request's answer; a handler that throws (a bug, or a library that
// throws on bad input) gets an `internal` error naming what failed instead
// of ending the connection unanswered.
rt::Task<std::optional<Bytes>> answer_request(Connection& conn, tosk_ipc::IpcRequest req) {
  const std::string id = req.id;
  const std::string name(req.cmd.name());
  std::string failure;
  try {
    co_return co_await dispatch_request(conn, std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::error("ipc request failed", {{"conn_id", conn.id}, {"cmd", name}, {"error", failure}});
  co_return ipc::make_error_response(id, "internal", fmt::format("{} failed: {}", name, failure));
}

rt::Task<void> serve(Connection& conn) {
  auto tx = std::optional<ipc::FrameSender>(conn.io->sender());
  for (;;) {
    auto got = co_await conn.io->read_frame();
    if (got.kind == ipc::ReadOutcome::Kind::end) break;
    if (got.kind == ipc::ReadOutcome::Kind::failure) {
      (void)co_await tx->send(ipc::make_error_response(tosk_ipc::unread_request_id, "bad_frame", got.failure));
      // An oversized length, a cut body or a broken socket: nothing sound
      // can be read after it.
      if (got.fatal) break;
      continue;
    }
    auto req = tosk_ipc::decode_request(got.body);
    if (!req) {
      // Only the outermost message goes back, without the decoder's details.
      (void)co_await tx->send(
          ipc::make_error_response(tosk_ipc::unread_request_id, "bad_frame", req.error().chain().back()));
      continue;
    }
    log::debug("ipc request", {{"conn_id", conn.id}, {"cmd", req->cmd.name()}, {"id", req->id}});
    auto frame = co_await answer_request(conn, std::move(*req));
    // What the request published reaches a subscribed client first.
    if (frame) co_await conn.sink.caught_up();
    if (frame && !co_await tx->send(std::move(*frame))) {
      log::warn("failed to send response to writer channel", {{"error", "writer ended"}});
      break;
    }
  }
}

}  // namespace

rt::Task<void> handle_client(std::shared_ptr<state::DaemonState> st, int fd, ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Connection conn;
  conn.st = std::move(st);
  conn.options = options;
  conn.id = conn.st->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  conn.io = std::make_shared<ipc::ConnectionIo>(ex, fd);
  conn.budget = std::make_shared<WorkBudget>(ex);
  const auto uid = conn.io->peer_uid();
  conn.caller = caller::CallerCtx{std::nullopt, std::nullopt,
                                  caller::origin::Socket{uid ? std::optional<std::uint32_t>(*uid) : std::nullopt}};

  auto writer_done = std::make_shared<Done>(ex, 1);
  asio::co_spawn(ex, [](std::shared_ptr<ipc::ConnectionIo> io) -> rt::Task<void> {
    co_await io->run_writer();
  }(conn.io), [writer_done](std::exception_ptr) { writer_done->try_send(boost::system::error_code{}); });

  // Whatever ends the loop, the clean-up below runs: the writer holds the
  // socket until the connection's own sender is gone.
  bool faulted = false;
  try {
    co_await serve(conn);
  } catch (...) {
    faulted = true;
  }
  if (faulted) log::error("ipc connection failed; closing it", {{"conn_id", conn.id}, {"fault", "invariant"}});

  log::info("ipc client disconnected", {{"conn_id", conn.id}});
  conn.sink.abort();
  conn.io->drop_own_sender();
  // Spawned request tasks hold their own senders; the writer ends when the
  // last one is gone or the client stops reading.
  (void)co_await writer_done->async_receive(rt::use_tuple);
}

namespace {

// Accepts one pending connection, close-on-exec from the start (Asio's own
// accept leaves the flag off, and a process the daemon starts must not
// inherit client sockets): the new descriptor, -1 when none is pending, or
// the error first.
std::pair<boost::system::error_code, int> accept_cloexec(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return {{}, fd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return {{}, -1};
    return {boost::system::error_code(errno, boost::system::system_category()), -1};
  }
}

// Refusals for being full are logged at most once a second, with how many.
class FullLog {
 public:
  void refused(std::size_t limit) {
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    log::warn("ipc connection refused: too many open connections",
              {{"limit", static_cast<std::uint64_t>(limit)}, {"refused", refused_}});
    refused_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t refused_ = 0;
};

}  // namespace

rt::Task<void> accept_loop(ipc::Listener listener, std::shared_ptr<state::DaemonState> st,
                           ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const uid_t own_uid = options.expected_uid.value_or(::geteuid());
  auto& acceptor = listener.impl().acceptor;
  boost::system::error_code nb;
  acceptor.native_non_blocking(true, nb);
  // Connections being served; each connection task gives its place back.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  FullLog full;
  for (;;) {
    auto [ec, fd] = accept_cloexec(acceptor.native_handle());
    if (!ec && fd < 0) {
      auto [wec] = co_await acceptor.async_wait(asio::socket_base::wait_read, rt::use_tuple);
      if (wec == asio::error::operation_aborted) co_return;
      if (!wec) continue;
      ec = wec;
    }
    if (ec) {
      log::warn(fmt::format("ipc accept error: {}", ec.message()));
      if (!co_await rt::sleep_for(std::chrono::milliseconds(50))) co_return;
      continue;
    }
    // Another user's process may reach the socket if its modes were
    // loosened; the kernel's word on the peer decides, not the file mode.
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (!known || cred.uid != own_uid) {
      log::warn("ipc connection from another user refused",
                {{"uid", known ? static_cast<std::int64_t>(cred.uid) : std::int64_t{-1}}});
      ::close(fd);
      continue;
    }
    // Each connection holds buffers and tasks: past the cap, one client
    // would starve the others.
    if (open->load() >= options.max_connections) {
      full.refused(options.max_connections);
      ::close(fd);
      continue;
    }
    ++*open;
    log::info("ipc client connected");
    asio::co_spawn(asio::make_strand(ex), handle_client(st, fd, options), [open](std::exception_ptr e) {
      --*open;
      if (e) log::error("ipc connection task failed", {{"fault", "invariant"}});
    });
  }
}

}  // namespace tosk_daemon::server
