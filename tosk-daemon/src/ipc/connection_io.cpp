#include "tosk_daemon/ipc/connection_io.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>

#include "tosk_ipc/frame.h"

namespace tosk_daemon::ipc {

namespace asio = boost::asio;
using tosk_protocol::Bytes;

using FrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

namespace {

// True once the channel's io_context was stopped for good: its services are
// being torn down and a channel operation would touch dead state.
bool runtime_stopped(FrameChannel& ch) {
  auto& ctx = asio::query(ch.get_executor(), asio::execution::context);
  return asio::use_service<asio::detail::scheduler>(ctx).stopped();
}

// Writes what the socket takes without blocking: the bytes written. Stops at
// a full socket buffer or an error; the writer's own write reports the error.
std::size_t write_now(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::send(fd, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

}  // namespace

// `queued` counts frames handed to the channel and not yet fully written
// (the end marker included). While it is zero the socket is free, so a
// sender may write straight to it; the mutex makes that write and the count
// one step, so nothing can slip in between and frames keep their order.
struct ConnectionIo::Outbox {
  Outbox(rt::Executor ex, int socket_fd) : ch(std::move(ex), writer_channel_frames), fd(socket_fd) {}

  enum class Fast { written, queued, busy, closed };

  // Writes the frame at once when the socket is free. A part the socket did
  // not take is queued first for the writer, before any later frame.
  Fast try_write(Bytes& frame) {
    std::lock_guard lock(mu);
    if (closed) return Fast::closed;
    if (queued != 0) {
      ++queued;  // the caller queues it
      return Fast::busy;
    }
    const std::size_t n = write_now(fd, frame.data(), frame.size());
    if (n == frame.size()) return Fast::written;
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    ++queued;
    // The channel is empty and open, so it has room.
    (void)ch.try_send(boost::system::error_code{}, std::move(frame));
    return Fast::queued;
  }
  void written_one() {
    std::lock_guard lock(mu);
    --queued;
  }
  void note_end_marker() {
    std::lock_guard lock(mu);
    ++queued;
  }
  // No sender may touch the socket after this.
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }

  FrameChannel ch;
  std::mutex mu;
  std::size_t queued = 0;
  bool closed = false;
  const int fd;
};

// One registration of producers. When the last handle goes, an empty frame
// tells the writer that nothing more will come.
struct FrameSender::Token {
  explicit Token(std::shared_ptr<ConnectionIo::Outbox> o) : ob(std::move(o)) {}
  ~Token() {
    // Handles dropped while the runtime is torn down have no writer to tell.
    if (runtime_stopped(ob->ch)) return;
    ob->note_end_marker();
    ob->ch.async_send(boost::system::error_code{}, Bytes{}, asio::detached);
  }
  std::shared_ptr<ConnectionIo::Outbox> ob;
};

rt::Task<bool> FrameSender::send(Bytes frame) const {
  if (frame.empty()) co_return true;
  auto& ob = *t_->ob;
  const auto fast = ob.try_write(frame);
  if (fast == ConnectionIo::Outbox::Fast::closed) co_return false;
  if (fast != ConnectionIo::Outbox::Fast::busy) co_return true;
  // Posting a send costs a scheduler trip: only when the channel is full.
  if (ob.ch.try_send(boost::system::error_code{}, std::move(frame))) co_return true;
  auto [ec] = co_await ob.ch.async_send(boost::system::error_code{}, std::move(frame), rt::use_tuple);
  // Cancelled or refused, the frame was never queued: counted on, it would
  // keep every later frame off the direct path for good.
  if (ec) ob.written_one();
  co_return !ec;
}

struct ConnectionIo::Impl {
  Impl(rt::Executor ex, int fd) : sock(ex) {
    boost::system::error_code ec;
    sock.assign(asio::local::stream_protocol(), fd, ec);
  }
  asio::local::stream_protocol::socket sock;
  std::uint8_t buf[8192];
  std::size_t start = 0, end = 0;
  int direct_fills = 0;  // reads served without the scheduler since it last ran one
};

ConnectionIo::ConnectionIo(rt::Executor ex, int fd)
    : impl_(std::make_unique<Impl>(ex, fd)), outbox_(std::make_shared<Outbox>(ex, fd)) {
  own_ = std::make_shared<FrameSender::Token>(outbox_);
  weak_own_ = own_;
}

ConnectionIo::~ConnectionIo() {
  // Senders may outlive the connection; the socket is closed right after.
  outbox_->close();
}

FrameSender ConnectionIo::sender() {
  if (auto t = weak_own_.lock()) return FrameSender(std::move(t));
  // Every earlier handle is gone; a new registration keeps the writer alive.
  auto t = std::make_shared<FrameSender::Token>(outbox_);
  weak_own_ = t;
  return FrameSender(std::move(t));
}

std::optional<uid_t> ConnectionIo::peer_uid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::nullopt;
  }
  return cred.uid;
}

namespace {

// Fills the empty buffer from the socket: the bytes read, 0 at the end of
// stream, or an error text. Bytes already waiting (a client quick with its
// next request, or the rest of a long frame) are taken here: the socket's own
// read would hand them over through the scheduler, often to another thread.
// Every few fills go through the scheduler anyway, so a client that never
// stops writing cannot keep a runtime thread from its other tasks.
rt::Task<std::pair<std::size_t, std::string>> fill(ConnectionIo::Impl& io) {
  constexpr int direct_fills_in_a_row = 8;
  while (++io.direct_fills <= direct_fills_in_a_row) {
    const ssize_t k = ::recv(io.sock.native_handle(), io.buf, sizeof io.buf, MSG_DONTWAIT);
    if (k >= 0) co_return std::pair{static_cast<std::size_t>(k), std::string()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    const boost::system::error_code ec(errno, boost::system::system_category());
    co_return std::pair{std::size_t{0}, ec.message()};
  }
  io.direct_fills = 0;
  auto [ec, k] = co_await io.sock.async_read_some(asio::buffer(io.buf), rt::use_tuple);
  if (ec == asio::error::eof) co_return std::pair{std::size_t{0}, std::string()};
  if (ec) co_return std::pair{std::size_t{0}, ec.message()};
  co_return std::pair{k, std::string()};
}

// Reads exactly n bytes through the buffer: how many arrived before the end,
// or an error text.
rt::Task<std::pair<std::size_t, std::string>> read_exact(ConnectionIo::Impl& io, std::uint8_t* out,
                                                         std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (io.start == io.end) {
      io.start = io.end = 0;
      auto [k, err] = co_await fill(io);
      if (!err.empty()) co_return std::pair{got, std::move(err)};
      if (k == 0) co_return std::pair{got, std::string()};
      io.end = k;
    }
    const std::size_t take = std::min(n - got, io.end - io.start);
    std::memcpy(out + got, io.buf + io.start, take);
    io.start += take;
    got += take;
  }
  co_return std::pair{got, std::string()};
}

}  // namespace

rt::Task<ReadOutcome> ConnectionIo::read_frame() {
  ReadOutcome out;
  std::uint8_t prefix[4];
  auto [got, err] = co_await read_exact(*impl_, prefix, 4);
  if (!err.empty()) {
    out.kind = ReadOutcome::Kind::failure;
    out.failure = err;
    out.fatal = true;
    co_return out;
  }
  if (got < 4) co_return out;  // end of stream, even inside a length
  const std::uint32_t len = tosk_ipc::frame_length(prefix);
  if (len > tosk_ipc::max_frame_len) {
    // The announced body is never read, so its bytes cannot pose as frames.
    out.kind = ReadOutcome::Kind::failure;
    out.failure = tosk_ipc::frame_too_large_message(len);
    out.fatal = true;
    co_return out;
  }
  // The body grows with the bytes that arrive, a chunk at a time: a length
  // announced and never sent must not cost its size in memory.
  std::size_t body_got = 0;
  std::string body_err;
  while (body_got < len && body_err.empty()) {
    const std::size_t chunk = std::min<std::size_t>(len - body_got, sizeof impl_->buf);
    out.body.resize(body_got + chunk);
    auto [k, e] = co_await read_exact(*impl_, out.body.data() + body_got, chunk);
    body_got += k;
    body_err = std::move(e);
    if (k < chunk) break;
  }
  if (!body_err.empty() || body_got < len) {
    out.kind = ReadOutcome::Kind::failure;
    out.failure = body_err.empty() ? "early eof" : body_err;
    out.fatal = true;
    out.body.clear();
    co_return out;
  }
  out.kind = ReadOutcome::Kind::body;
  co_return out;
}

rt::Task<void> ConnectionIo::run_writer() {
  auto& ob = *outbox_;
  for (;;) {
    // A frame already queued is taken at once; waiting costs a posted wake.
    boost::system::error_code ec;
    Bytes frame;
    const bool ready = ob.ch.try_receive([&](boost::system::error_code e, Bytes f) {
      ec = e;
      frame = std::move(f);
    });
    if (!ready) {
      auto [rec, got] = co_await ob.ch.async_receive(rt::use_tuple);
      ec = rec;
      frame = std::move(got);
    }
    if (ec || frame.empty()) break;
    // Most frames fit the socket buffer at once; only the rest waits.
    const std::size_t now = write_now(ob.fd, frame.data(), frame.size());
    if (now < frame.size()) {
      const auto rest = asio::buffer(frame.data() + now, frame.size() - now);
      auto [wec, n] = co_await asio::async_write(impl_->sock, rest, rt::use_tuple);
      if (wec || now + n != frame.size()) break;
    }
    ob.written_one();
  }
  // Later sends fail at once; queued frames are dropped. Draining also lets
  // go of senders waiting for room: closing the channel alone would leave
  // them waiting for good.
  ob.close();
  while (ob.ch.try_receive([](boost::system::error_code, Bytes) {})) {
  }
  ob.ch.close();
  boost::system::error_code ignored;
  impl_->sock.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
}

}  // namespace tosk_daemon::ipc
