/*
 * Blocking client of the daemon's socket. open connects a FrameStream and at once sends a hello
 * that declares the client; request then runs one command at a time, writing it under a fresh id
 * and reading frames until its response arrives. Events and records that arrive meanwhile are
 * dropped, or kept in a bounded queue when keep_frames_ is set. read_event and read_record drain
 * that queue before reading the socket. A deadline that passes during a request closes the stream.
 */
#include "tosk_ipc/client.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tosk_ipc/connect.h"
#include "tosk_ipc/path.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/version.h"

namespace tosk_ipc {

namespace log = tosk_protocol::log;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using tosk_protocol::Error;
using tosk_protocol::Result;
using tosk_protocol::Status;
using tosk_protocol::cmd::Cmd;
using tosk_protocol::wire::WireEvent;

ClientIdentity mcp_identity() { return ClientIdentity{"mcp", "tosk-mcp"}; }

std::optional<std::string> agent_label_from_env(const EnvLookup& env) {
  auto v = env("TOSK_AGENT");
  // An unset value, invalid UTF-8 or whitespace alone gives no label; otherwise the value is
  // returned untrimmed.
  if (!v || !tosk_protocol::valid_utf8(*v) || tosk_protocol::trim_unicode_space(*v).empty()) {
    return std::nullopt;
  }
  return v;
}

namespace {

Result<FrameStream> connect_socket(const std::string& path) {
  auto fd = connect_unix(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FrameStream(*fd);
}

}  // namespace

Result<IpcClient> IpcClient::connect(const EnvLookup& env) {
  auto path = default_socket_path(env);
  if (!path) return std::unexpected(std::move(path.error()));
  return connect_to(*path, env);
}

Result<IpcClient> IpcClient::connect_to(const std::string& path, const EnvLookup& env) {
  return open(path, std::nullopt, env);
}

Result<IpcClient> IpcClient::open(const std::string& path, std::optional<ClientIdentity> identity,
                                  const EnvLookup& env) {
  auto stream = connect_socket(path);
  if (!stream) {
    return std::unexpected(std::move(stream.error())
                               .context(fmt::format("could not connect to tosk daemon at {} — is `tosk run` "
                                                    "running? (`tosk daemon` is an alias)",
                                                    display_path(path))));
  }
  IpcClient client(std::move(*stream));
  // An explicit identity wins; otherwise the client declares itself "tosk" with the label taken
  // from TOSK_AGENT.
  if (identity) client.declare_as(std::move(identity->client), std::move(identity->agent_label));
  else client.declare_as("tosk", agent_label_from_env(env));
  // Returned even when the hello failed, since declare_as only logs its failure.
  return client;
}

void IpcClient::declare_as(std::string client, std::optional<std::string> agent_label) {
  // A failed declaration is not fatal: whatever broke it meets the next
  // request too, which reports it.
  auto r = request(Cmd{tosk_protocol::cmd::Hello{std::move(agent_label), std::move(client),
                                                 std::string(tosk_protocol::version)}});
  if (!r) log::debug("hello failed", {{"error", r.error().message()}});
}

Result<CmdResponse> IpcClient::request(Cmd cmd) { return run(std::move(cmd), std::nullopt); }

Result<CmdResponse> IpcClient::request_deadline(Cmd cmd, std::chrono::nanoseconds limit) {
  // When the deadline cannot be computed, deadline_after gives none and the call waits without
  // limit.
  auto r = run(std::move(cmd), deadline_after(limit));
  if (!r && is_deadline_expiry(r.error())) {
    // The connection may stand inside a frame now; it is not reused.
    stream_.close();
    return std::unexpected(no_answer_within(limit));
  }
  return r;
}

Result<CmdResponse> IpcClient::run(Cmd cmd, Deadline deadline) {
  // Ids run r1, r2, … per connection, and the counter advances even when the write below fails.
  const std::string id = mint_id(next_id_);
  if (auto s = stream_.write_frame(encode_request(IpcRequest{id, std::move(cmd)}), deadline); !s) {
    return std::unexpected(std::move(s.error()));
  }
  for (;;) {
    auto frame = read_socket_frame(deadline);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // End of stream before the response arrives reports the daemon as having closed.
    if (!*frame) return std::unexpected(daemon_closed());
    auto* resp = (*frame)->get_if<IpcFrame::Response>();
    if (!resp) {
      if (keep_frames_) keep(std::move(**frame));
      else log::debug("dropping interleaved event while awaiting response");
      continue;
    }
    // Id "0" with ok = false: the daemon could not read a request of ours.
    if (resp->value.id == id || (resp->value.id == unread_request_id && !resp->value.ok)) {
      return decode_response(std::move(resp->value));
    }
    log::debug("dropping response for unknown id", {{"id", resp->value.id}});
  }
}

Status IpcClient::subscribe() {
  auto r = request(Cmd{tosk_protocol::cmd::Subscribe{}});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

namespace {

constexpr std::size_t max_kept_frames = 256;

}  // namespace

void IpcClient::keep(IpcFrame frame) {
  // At 256 kept frames the oldest is dropped; kept_dropped_ counts these drops over the whole
  // connection.
  if (kept_.size() >= max_kept_frames) {
    kept_.pop_front();
    ++kept_dropped_;
    log::debug("dropped a kept stream frame while awaiting response", {{"dropped", std::to_string(kept_dropped_)}});
  }
  kept_.push_back(std::move(frame));
}

Result<std::optional<IpcFrame>> IpcClient::read_frame(Deadline deadline) {
  // Kept frames go out first, in arrival order, so events that came during a request are neither
  // lost nor reordered.
  if (!kept_.empty()) {
    std::optional<IpcFrame> frame(std::move(kept_.front()));
    kept_.pop_front();
    return frame;
  }
  return read_socket_frame(deadline);
}

Result<std::optional<IpcFrame>> IpcClient::read_socket_frame(Deadline deadline) {
  auto body = stream_.read_body(deadline);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return std::optional<IpcFrame>{};
  auto frame = decode_frame(**body);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::optional<IpcFrame>(std::move(*frame));
}

Result<std::optional<WireEvent>> IpcClient::read_event(Deadline deadline) {
  for (;;) {
    auto frame = read_frame(deadline);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) return std::optional<WireEvent>{};
    // A record yields its event. A response frame is skipped and the loop reads again.
    if (auto* ev = (*frame)->get_if<IpcFrame::Event>()) return std::optional<WireEvent>(std::move(ev->value));
    if (auto* rec = (*frame)->get_if<IpcFrame::Record>()) {
      return std::optional<WireEvent>(std::move(rec->value.event));
    }
  }
}

Result<std::optional<EventRecord>> IpcClient::read_record(Deadline deadline) {
  for (;;) {
    auto frame = read_frame(deadline);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) return std::optional<EventRecord>{};
    // Responses are skipped. An event frame is consumed here even though it ends the stream.
    if (auto* rec = (*frame)->get_if<IpcFrame::Record>()) {
      return std::optional<EventRecord>(std::move(rec->value));
    }
    // A live event ends the record stream.
    if ((*frame)->is<IpcFrame::Event>()) return std::optional<EventRecord>{};
  }
}

Result<CmdResponse> IpcClient::decode_response(IpcResponse response) {
  if (response.ok) {
    if (response.response) return std::move(*response.response);
    // An ok answer with no response body reads as ShuttingDown{true}.
    return CmdResponse{tosk_protocol::resp::ShuttingDown{true}};
  }
  // The refusal is encoded so that IpcCallError::find can recover its code and message. A failure
  // with no error record becomes "unknown".
  if (response.error) return std::unexpected(IpcCallError{response.error->code, response.error->message}.to_error());
  return std::unexpected(IpcCallError{"unknown", "unknown error"}.to_error());
}

}  // namespace tosk_ipc
