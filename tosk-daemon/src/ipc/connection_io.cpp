#include "tosk_daemon/ipc/connection_io.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <sys/socket.h>

#include "tosk_ipc/frame.h"

namespace tosk_daemon::ipc {

namespace asio = boost::asio;
using tosk_protocol::Bytes;

namespace {

// True once the channel's io_context was stopped for good: its services are
// being torn down and a channel operation would touch dead state.
bool runtime_stopped(FrameChannel& ch) {
  auto& ctx = asio::query(ch.get_executor(), asio::execution::context);
  return asio::use_service<asio::detail::scheduler>(ctx).stopped();
}

}  // namespace

// One registration of producers. When the last handle goes, an empty frame
// tells the writer that nothing more will come.
struct FrameSender::Token {
  explicit Token(std::shared_ptr<FrameChannel> c) : ch(std::move(c)) {}
  ~Token() {
    // Handles dropped while the runtime is torn down have no writer to tell.
    if (runtime_stopped(*ch)) return;
    ch->async_send(boost::system::error_code{}, Bytes{}, asio::detached);
  }
  std::shared_ptr<FrameChannel> ch;
};

rt::Task<bool> FrameSender::send(Bytes frame) const {
  if (frame.empty()) co_return true;
  auto [ec] = co_await t_->ch->async_send(boost::system::error_code{}, std::move(frame), rt::use_tuple);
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
};

ConnectionIo::ConnectionIo(rt::Executor ex, int fd)
    : impl_(std::make_unique<Impl>(ex, fd)),
      channel_(std::make_shared<FrameChannel>(ex, writer_channel_frames)) {
  own_ = std::make_shared<FrameSender::Token>(channel_);
  weak_own_ = own_;
}

ConnectionIo::~ConnectionIo() = default;

FrameSender ConnectionIo::sender() {
  if (auto t = weak_own_.lock()) return FrameSender(std::move(t));
  // Every earlier handle is gone; a new registration keeps the writer alive.
  auto t = std::make_shared<FrameSender::Token>(channel_);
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

// Reads exactly n bytes through the buffer: how many arrived before the end,
// or an error text.
rt::Task<std::pair<std::size_t, std::string>> read_exact(ConnectionIo::Impl& io, std::uint8_t* out,
                                                         std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (io.start == io.end) {
      io.start = io.end = 0;
      auto [ec, k] = co_await io.sock.async_read_some(asio::buffer(io.buf), rt::use_tuple);
      if (ec == asio::error::eof) co_return std::pair{got, std::string()};
      if (ec) co_return std::pair{got, ec.message()};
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
  out.body.assign(len, 0);
  auto [body_got, body_err] = co_await read_exact(*impl_, out.body.data(), len);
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
  for (;;) {
    auto [ec, frame] = co_await channel_->async_receive(rt::use_tuple);
    if (ec || frame.empty()) break;
    auto [wec, n] = co_await asio::async_write(impl_->sock, asio::buffer(frame), rt::use_tuple);
    if (wec || n != frame.size()) break;
  }
  // Later sends fail at once; queued frames are dropped.
  channel_->close();
  boost::system::error_code ignored;
  impl_->sock.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
}

}  // namespace tosk_daemon::ipc
