/*
 * Frames messages on a stream socket as a 4-byte little-endian length followed by the body, capped
 * at max_frame_len. FrameStream owns the socket and a fixed buffer whose unread bytes lie between
 * start_ and end_. fill reads more bytes into the buffer, read_exact copies them out, and
 * read_body uses both to return one body, or none at a clean end. A deadline is an optional time
 * point: when one is set, wait_ready polls before each read or send, and without one the read or
 * send simply blocks. A broken or oversized frame closes the stream, so no bytes after it are
 * parsed.
 */
#include "tosk_ipc/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tosk_ipc {

using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::Error;
using tosk_protocol::Result;
using tosk_protocol::Status;

std::string frame_too_large_message(std::uint64_t len) {
  return fmt::format("IPC frame too large: {} bytes (max {})", len, max_frame_len);
}

Status append_frame(Bytes& out, ByteView body) {
  if (body.size() > max_frame_len) {
    return std::unexpected(Error("bad_frame", frame_too_large_message(body.size())));
  }
  std::uint8_t prefix[4];
  // The body is no larger than max_frame_len here, so its size fits in the 32-bit prefix.
  store_frame_length(prefix, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), prefix, prefix + 4);
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

// Little-endian: the bytes 1, 0, 0, 0 give a length of 1, and 0, 1, 0, 0 give 256.
std::uint32_t frame_length(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_frame_length(std::uint8_t* p, std::uint32_t len) {
  p[0] = static_cast<std::uint8_t>(len);
  p[1] = static_cast<std::uint8_t>(len >> 8);
  p[2] = static_cast<std::uint8_t>(len >> 16);
  p[3] = static_cast<std::uint8_t>(len >> 24);
}

FrameStream::~FrameStream() { close(); }

// The moved-to stream takes the descriptor and the unread bytes; the source is left with -1 and an
// empty buffer, so its destructor closes nothing.
FrameStream::FrameStream(FrameStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) { take_buffered(o); }

FrameStream& FrameStream::operator=(FrameStream&& o) noexcept {
  if (this != &o) {
    // The current connection is closed first, so its descriptor is not leaked when it is replaced.
    close();
    fd_ = std::exchange(o.fd_, -1);
    take_buffered(o);
  }
  return *this;
}

void FrameStream::take_buffered(FrameStream& o) noexcept {
  // Only the unread bytes move; the source keeps none, so a moved-from
  // stream cannot hand out frames of the connection it gave away.
  const std::size_t n = o.end_ - o.start_;
  std::memmove(buf_, o.buf_ + o.start_, n);
  start_ = 0;
  end_ = n;
  o.start_ = o.end_ = 0;
}

void FrameStream::close() {
  // Closing twice does nothing more. Clearing start_ and end_ drops the buffered bytes, so
  // afterwards fill reports the end of the stream and the readers get none.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  start_ = end_ = 0;
}

Deadline deadline_after(std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  // A zero or negative limit gives a deadline of now, which has already passed, so a wait polls
  // once without blocking.
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  // A limit too large to add to now would overflow the clock. It gives no deadline at all, meaning
  // the wait has no limit.
  if (limit > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

// Both the code and the innermost text must match, so only the error wait_ready makes for an
// expired poll counts.
bool is_deadline_expiry(const Error& e) { return e.code() == "timeout" && e.innermost() == "deadline passed"; }

Status FrameStream::wait_ready(short events, Deadline deadline) {
  // Without a deadline this returns at once, and the caller's read or send blocks instead.
  if (!deadline) return {};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Round up so a sub-millisecond remainder still waits.
    const int ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) {
      // An interrupted poll loops again, and the remaining time is computed afresh.
      if (errno == EINTR) continue;
      return std::unexpected(Error("internal", std::strerror(errno)));
    }
    // A result of 0 means no descriptor was ready before the deadline.
    if (r == 0) return std::unexpected(Error("timeout", "deadline passed"));
    return {};
  }
}

Result<bool> FrameStream::fill(Deadline deadline) {
  if (fd_ < 0) return false;
  // Rewinding an empty buffer makes the whole buffer free for the next read.
  if (start_ == end_) start_ = end_ = 0;
  for (;;) {
    if (auto w = wait_ready(POLLIN, deadline); !w) return std::unexpected(std::move(w.error()));
    // Bytes are read only into the space after end_.
    const ssize_t n = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("internal", std::strerror(errno)));
    }
    // A read of zero bytes means the peer closed. It gives false, not an error.
    if (n == 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

Result<bool> FrameStream::read_exact(std::uint8_t* out, std::size_t n, Deadline deadline,
                                     bool& partial) {
  std::size_t got = 0;
  // partial tells read_body whether bytes were consumed before a failure or an end, so it can tell
  // a clean stop from a stream that is out of step.
  partial = false;
  while (got < n) {
    if (start_ == end_) {
      auto more = fill(deadline);
      if (!more) {
        partial = got > 0;
        return std::unexpected(std::move(more.error()));
      }
      if (!*more) {
        partial = got > 0;
        return false;
      }
    }
    const std::size_t take = std::min(n - got, end_ - start_);
    std::memcpy(out + got, buf_ + start_, take);
    start_ += take;
    got += take;
  }
  return true;
}

Result<std::optional<Bytes>> FrameStream::read_body(Deadline deadline) {
  std::uint8_t prefix[4];
  bool partial = false;
  auto ok = read_exact(prefix, 4, deadline, partial);
  if (!ok) {
    // A failure before any prefix byte, such as a timeout between frames, leaves the stream
    // usable. A failure in the middle of a prefix would leave the next read out of step, so the
    // stream is closed.
    if (partial) close();
    return std::unexpected(std::move(ok.error()));
  }
  // The stream ending inside a length is an ordinary end, not an error.
  if (!*ok) return std::optional<Bytes>{};
  const std::uint32_t len = frame_length(prefix);
  if (len > max_frame_len) {
    // The refused body must never be parsed as further frames.
    close();
    return std::unexpected(Error("bad_frame", frame_too_large_message(len)));
  }
  // The buffer is sized from the prefix only after the cap check, so it can hold at most
  // max_frame_len bytes.
  Bytes body(len);
  ok = read_exact(body.data(), len, deadline, partial);
  if (!ok) {
    // A failure inside a body leaves the rest of that body unread, so the stream cannot go on.
    close();
    return std::unexpected(std::move(ok.error()));
  }
  // The peer closed before the body was complete.
  if (!*ok) {
    close();
    return std::unexpected(Error("internal", "early eof"));
  }
  return std::optional<Bytes>(std::move(body));
}

Status FrameStream::write_frame(ByteView body, Deadline deadline) {
  Bytes frame;
  frame.reserve(body.size() + 4);
  if (auto s = append_frame(frame, body); !s) return s;
  std::size_t off = 0;
  while (off < frame.size()) {
    // A closed stream cannot write, and this is reported like a short write.
    if (fd_ < 0) return std::unexpected(Error("internal", "failed to write whole buffer"));
    if (auto w = wait_ready(POLLOUT, deadline); !w) return w;
    // With a deadline, never block inside send: poll decides how long to wait.
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, flags);
    if (n < 0) {
      // With MSG_DONTWAIT, a full socket gives EAGAIN; the loop returns to poll, which waits until
      // the socket can be written or the deadline passes.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(Error("internal", std::strerror(errno)));
    }
    // A send that accepts no bytes is treated as a failure rather than retried forever.
    if (n == 0) return std::unexpected(Error("internal", "failed to write whole buffer"));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tosk_ipc
