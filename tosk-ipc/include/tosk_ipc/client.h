// `IpcClient`: the one client of the daemon's local socket, used by the
// command line and the MCP server. Blocking: every call waits on the socket
// (and, when given one, a deadline), so no event loop is needed.
//
// One open connection, owned by one caller at a time; not thread-safe.
// Requests run strictly one after another, each matched to its answer by a
// per-connection id (r1, r2, …). The socket closes when the client is
// destroyed. After a deadline expires mid-request the connection is closed
// (it may stand inside a frame); open a new client instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "tosk_ipc/call_error.h"
#include "tosk_ipc/env.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_protocol/error.h"

namespace tosk_ipc {

// Who a connection says it is in its `hello`.
struct ClientIdentity {
  std::optional<std::string> agent_label;
  std::string client;
};

// The identity the MCP server declares; the daemon spares it approval prompts.
ClientIdentity mcp_identity();

// The command line's agent label: TOSK_AGENT exactly as set, when it is valid
// UTF-8 and holds something besides Unicode white space.
std::optional<std::string> agent_label_from_env(const EnvLookup& env);

class IpcClient {
 public:
  // Connects to the default socket path and declares the command line.
  static tosk_protocol::Result<IpcClient> connect(const EnvLookup& env = process_env);
  // Connects to `path` and declares the command line.
  static tosk_protocol::Result<IpcClient> connect_to(const std::string& path,
                                                     const EnvLookup& env = process_env);
  // Connects to `path` (a leading NUL names an abstract socket) and declares
  // `identity`, or the command line without one. Fails only when it cannot
  // connect, with "could not connect to tosk daemon at {} — …" over the
  // cause; a refused `hello` leaves the client usable.
  static tosk_protocol::Result<IpcClient> open(const std::string& path,
                                               std::optional<ClientIdentity> identity,
                                               const EnvLookup& env = process_env);

  IpcClient(IpcClient&&) noexcept = default;
  IpcClient& operator=(IpcClient&&) noexcept = default;

  // Sends `hello` and waits for its outcome, which is discarded.
  void declare_as(std::string client, std::optional<std::string> agent_label);

  // Runs one command. Frames for other ids and interleaved events are
  // dropped; a response with id "0" and ok = false answers it (the daemon
  // could not read the request). Errors: `daemon_closed()`, an
  // `IpcCallError`, the frame reader's errors, and a write failure.
  tosk_protocol::Result<tosk_protocol::CmdResponse> request(tosk_protocol::cmd::Cmd cmd);
  // As `request`, but gives up after `limit` with "daemon did not answer
  // within {}" and closes the connection. A limit too large to add to the
  // clock means no limit.
  tosk_protocol::Result<tosk_protocol::CmdResponse> request_deadline(tosk_protocol::cmd::Cmd cmd,
                                                                     std::chrono::nanoseconds limit);

  // Asks for live events on this connection; the answer is discarded.
  tosk_protocol::Status subscribe();

  // Stream connections: event and record frames that arrive while a
  // request waits are kept (the newest 256; older ones dropped and counted
  // in the debug log) and handed out first, in order, by the readers below.
  // Off by default: a plain request drops them.
  void keep_stream_frames(bool on) { keep_frames_ = on; }
  // How many kept frames wait to be read: right after a request, the
  // events that came before its answer.
  std::size_t kept_frames() const { return kept_.size(); }

  // The next event (also the one inside a record frame); nothing at end of
  // stream. Responses are skipped. With a deadline, its expiry is an error
  // with code "timeout".
  tosk_protocol::Result<std::optional<tosk_protocol::wire::WireEvent>> read_event(Deadline deadline = {});
  // The next record; nothing at end of stream or at the first live event,
  // which ends the record stream. Responses are skipped.
  tosk_protocol::Result<std::optional<tosk_protocol::EventRecord>> read_record(Deadline deadline = {});
  // The next frame of any kind; nothing at end of stream.
  tosk_protocol::Result<std::optional<IpcFrame>> read_frame(Deadline deadline = {});

  // The typed answer of `ok` (a missing one reads as shutting down), or the
  // daemon's refusal as an `IpcCallError` ("unknown": "unknown error" when it
  // sent none).
  static tosk_protocol::Result<tosk_protocol::CmdResponse> decode_response(IpcResponse response);

  // Ids minted so far on this connection.
  std::uint64_t requests_sent() const { return next_id_; }
  bool closed() const { return stream_.closed(); }

 private:
  explicit IpcClient(FrameStream stream) : stream_(std::move(stream)) {}
  tosk_protocol::Result<tosk_protocol::CmdResponse> run(tosk_protocol::cmd::Cmd cmd, Deadline deadline);
  // A frame off the socket, bypassing the kept ones.
  tosk_protocol::Result<std::optional<IpcFrame>> read_socket_frame(Deadline deadline);
  void keep(IpcFrame frame);

  FrameStream stream_;
  std::uint64_t next_id_ = 0;
  bool keep_frames_ = false;
  std::deque<IpcFrame> kept_;
  std::uint64_t kept_dropped_ = 0;
};

}  // namespace tosk_ipc
