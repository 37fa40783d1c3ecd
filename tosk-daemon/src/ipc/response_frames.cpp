#include "tosk_daemon/ipc/response_frames.h"

#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::ipc {

namespace log = tosk_protocol::log;
using tosk_ipc::IpcFrame;
using tosk_ipc::IpcResponse;
using tosk_protocol::Bytes;

std::optional<Bytes> frame_bytes(const IpcFrame& frame) {
  // Encoded straight after a placeholder prefix: one buffer, no copy.
  Bytes out(4);
  tosk_protocol::encode_into(out, frame);
  const std::size_t len = out.size() - 4;
  if (len > tosk_ipc::max_frame_len) return std::nullopt;
  tosk_ipc::store_frame_length(out.data(), static_cast<std::uint32_t>(len));
  return out;
}

namespace {

std::optional<Bytes> frame_or_log(const IpcFrame& frame, std::string_view what) {
  auto bytes = frame_bytes(frame);
  if (!bytes) log::error(what, {{"fault", "invariant"}});
  return bytes;
}

Bytes error_frame(std::string_view id, std::string code, std::string message) {
  IpcFrame f{IpcFrame::Response{IpcResponse::failure(std::string(id), std::move(code), std::move(message))}};
  if (auto bytes = frame_or_log(f, "failed to serialize IPC error response")) return std::move(*bytes);
  // Only an id near the frame limit gets here. The request must still be
  // answered, so under the id of an unread request; this frame always fits.
  IpcFrame unread{IpcFrame::Response{IpcResponse::failure(
      std::string(tosk_ipc::unread_request_id), "bad_frame", "request id too long to answer")}};
  return *frame_bytes(unread);
}

}  // namespace

Bytes make_ok_response(std::string_view id, const tosk_protocol::CmdResponse& response) {
  IpcFrame f{IpcFrame::Response{IpcResponse::success(std::string(id), response)}};
  if (auto bytes = frame_or_log(f, "failed to serialize IPC ok response")) return std::move(*bytes);
  return error_frame(id, "internal", "internal serialization error");
}

Bytes make_error_response(std::string_view id, std::string_view code, std::string message) {
  IpcFrame f{IpcFrame::Response{IpcResponse::failure(std::string(id), std::string(code), std::move(message))}};
  if (auto bytes = frame_or_log(f, "failed to serialize IPC error response")) return std::move(*bytes);
  return error_frame(id, "internal", "internal error");
}

Bytes make_error_response(std::string_view id, cmd::CmdErr err) {
  return make_error_response(id, err.code, std::move(err.message));
}

}  // namespace tosk_daemon::ipc
