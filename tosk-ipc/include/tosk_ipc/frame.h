// Length-prefixed frames of the local socket: a u32 little-endian body length,
// then the body. Readers refuse bodies over 1 MiB before allocating; writers
// refuse them too rather than send what no reader takes.
//
// `FrameStream` is the blocking client side over one connected socket: one
// owner, not thread-safe. It closes the socket when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"

namespace tosk_ipc {

inline constexpr std::uint32_t max_frame_len = 1048576;

// "IPC frame too large: {} bytes (max 1048576)".
std::string frame_too_large_message(std::uint64_t len);

// Appends the 4-byte little-endian length and the body; refuses a body over
// the limit.
tosk_protocol::Status append_frame(tosk_protocol::Bytes& out, tosk_protocol::ByteView body);
// The little-endian length in the first 4 bytes.
std::uint32_t frame_length(const std::uint8_t* prefix);
// Writes `len` little-endian into the 4 bytes at `prefix`.
void store_frame_length(std::uint8_t* prefix, std::uint32_t len);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Now plus `limit`; no deadline when the sum would not fit the clock.
Deadline deadline_after(std::chrono::nanoseconds limit);
// Whether `e` is a stream's deadline passing (code "timeout", "deadline
// passed").
bool is_deadline_expiry(const tosk_protocol::Error& e);

class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd) {}
  ~FrameStream();
  FrameStream(FrameStream&& o) noexcept;
  FrameStream& operator=(FrameStream&& o) noexcept;
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // One frame body; nothing at end of stream between frames (or inside a
  // length). Errors: "IPC frame too large: …" (the stream is then closed, so
  // the refused body is never read as frames), "early eof", I/O errors, and
  // code "timeout" when `deadline` passes first. A failure after part of a
  // frame was consumed closes the stream too: what follows cannot be framed.
  tosk_protocol::Result<std::optional<tosk_protocol::Bytes>> read_body(Deadline deadline = {});
  // Writes one frame (prefix and body in one call); with a deadline, waits for
  // room in the socket only until then.
  tosk_protocol::Status write_frame(tosk_protocol::ByteView body, Deadline deadline = {});

  int fd() const { return fd_; }
  bool closed() const { return fd_ < 0; }
  void close();

 private:
  // Fills the buffer with at least one more byte: false at end of stream.
  tosk_protocol::Result<bool> fill(Deadline deadline);
  // Waits until the socket is ready for `events` or the deadline passes.
  tosk_protocol::Status wait_ready(short events, Deadline deadline);
  tosk_protocol::Result<bool> read_exact(std::uint8_t* out, std::size_t n, Deadline deadline,
                                         bool& partial);
  // Moves `o`'s unread bytes to the front of this buffer and empties `o`'s.
  void take_buffered(FrameStream& o) noexcept;

  int fd_ = -1;
  std::uint8_t buf_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tosk_ipc
