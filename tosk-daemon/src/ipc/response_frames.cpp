/*
 * Turns IPC frames into length-prefixed byte buffers and builds the daemon's ok and error
 * responses, never handing back an empty buffer: a response that is too big to frame is replaced
 * by an error frame, and that in turn by a fixed error under the unread-request id. It also has
 * helpers that keep answers within a byte budget. These helpers drop the oldest events or records,
 * build a notice that says how many were left out, and clip long text on a UTF-8 boundary.
 */
#include "tosk_daemon/ipc/response_frames.h"

#include <fmt/format.h>

#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::ipc {

namespace log = tosk_protocol::log;
using tosk_ipc::IpcFrame;
using tosk_ipc::IpcResponse;
using tosk_protocol::Bytes;

// Returns nullopt when the encoded body is longer than max_frame_len; otherwise the first 4 bytes
// are overwritten with the body length. For example, a 10-byte body gives a 14-byte buffer with 10
// in its prefix.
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

// An oversize frame is logged as an invariant fault, because callers only pass frames they expect
// to fit.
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

// If the success frame is too big, the client still gets an answer, as an internal error under the
// same id.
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

namespace {

// Treats the end of the vector as newest and walks backwards, taking each item's encoded size from
// budget until one does not fit; everything older than that item is erased from the front. For
// example, sizes [5,3,4] with budget 8 keep [3,4], drop 1 and leave budget at 1.
template <class T>
std::size_t keep_newest_within(std::vector<T>& items, std::size_t& budget) {
  std::size_t keep = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it, ++keep) {
    const std::size_t size = tosk_protocol::encode(*it).size();
    if (size > budget) break;
    budget -= size;
  }
  const std::size_t dropped = items.size() - keep;
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

}  // namespace

std::size_t keep_newest_fitting(tosk_protocol::wire::EventList& events, std::size_t& budget) {
  return keep_newest_within(events, budget);
}

std::size_t keep_newest_fitting(std::vector<tosk_protocol::EventRecord>& records, std::size_t& budget) {
  return keep_newest_within(records, budget);
}

tosk_protocol::wire::WireEvent trimmed_notice(std::size_t dropped) {
  return tosk_protocol::wire::WireEvent(tosk_protocol::wire::WireEvent::System{tosk_protocol::wire::payloads::SystemNotice::info(
      "answer_trimmed", fmt::format("{} older event{} left out: the answer must fit one 1 MiB frame", dropped,
                                    dropped == 1 ? "" : "s"))});
}

// Backs the cut off UTF-8 continuation bytes (10xxxxxx) so no character is split. The appended
// note can make the result longer than max.
std::string clipped_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}… [{} more bytes]", text.substr(0, cut), text.size() - cut);
}

}  // namespace tosk_daemon::ipc
