// The byte level of one local connection: reading request frames through an
// 8192-byte buffer, and writing whole frames in the order they were sent (so
// frames never interleave). A frame sent while nothing is queued or being
// written goes straight to the socket from the sender's thread, without
// waking the writer; the rest queue in a bounded channel of 64 frames that
// the connection's single writer drains, so a slow client pushes back on its
// producers.
//
// A `ConnectionIo` is owned by the connection's server task; `FrameSender`
// handles are shared with its sink and spawned request tasks, and may be
// used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/bytes.h"

namespace tosk_daemon::ipc {

inline constexpr std::size_t writer_channel_frames = 64;

// A producer's handle on the connection's writer channel. Copies share one
// registration; when the last copy of every handle is gone the writer drains
// what is queued and finishes.
class FrameSender {
 public:
  struct Token;
  explicit FrameSender(std::shared_ptr<Token> t) : t_(std::move(t)) {}
  // Writes the frame now when the socket is free and takes it, else queues
  // it, waiting for room. False once the writer has ended or the connection
  // is gone, or when the wait for room was cancelled (the frame is dropped).
  // Empty frames are ignored.
  rt::Task<bool> send(tosk_protocol::Bytes frame) const;

 private:
  std::shared_ptr<Token> t_;
};

// One frame read from the client.
struct ReadOutcome {
  enum class Kind { body, end, failure };
  Kind kind = Kind::end;
  tosk_protocol::Bytes body;  // for body
  std::string failure;        // for failure: the text sent back with "bad_frame"
  bool fatal = false;         // the connection cannot continue after this failure
};

class ConnectionIo {
 public:
  // Takes ownership of an accepted, connected stream socket.
  ConnectionIo(rt::Executor ex, int fd);
  ~ConnectionIo();
  ConnectionIo(const ConnectionIo&) = delete;
  ConnectionIo& operator=(const ConnectionIo&) = delete;

  // The peer process's user id (SO_PEERCRED), if the query works.
  std::optional<uid_t> peer_uid() const;

  // Reads one frame. An end of stream inside a length prefix is an ordinary
  // end. An oversized length is a fatal failure: the body is never read as
  // frames. The body's buffer grows with the bytes that arrive, so a length
  // announced and not sent costs nothing.
  rt::Task<ReadOutcome> read_frame();

  // The writer task: drains the channel until every sender is gone or a write
  // fails, then shuts the socket's write side.
  rt::Task<void> run_writer();
  // A new producer handle. The connection's own one is `sender()`'s first
  // result; drop every handle to let the writer finish.
  FrameSender sender();
  void drop_own_sender() { own_.reset(); }

  struct Impl;    // the socket and its read buffer
  struct Outbox;  // what the writer and every sender share

 private:
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<FrameSender::Token> own_;
  std::weak_ptr<FrameSender::Token> weak_own_;
};

}  // namespace tosk_daemon::ipc
