/*
 * Builds IPC response envelopes, mints request ids, and encodes and decodes requests and frames
 * through the protocol codec. A decoding failure becomes a "bad_frame" error whose text is the
 * codec's error, with a context naming what was being decoded. success leaves the error empty, and
 * failure leaves the response empty.
 */
#include "tosk_ipc/envelope.h"

#include <fmt/format.h>

namespace tosk_ipc {

using tosk_protocol::ByteView;
using tosk_protocol::Bytes;
using tosk_protocol::Error;
using tosk_protocol::Result;

IpcResponse IpcResponse::success(std::string id, tosk_protocol::CmdResponse response) {
  return IpcResponse{std::move(id), true, std::move(response), std::nullopt};
}

IpcResponse IpcResponse::failure(std::string id, std::string code, std::string message) {
  return IpcResponse{std::move(id), false, std::nullopt, IpcError{std::move(code), std::move(message)}};
}

std::string mint_id(std::uint64_t& counter) {
  // The counter is incremented before formatting, so a counter starting at 0 yields "r1" first,
  // then "r2".
  ++counter;
  return fmt::format("r{}", counter);
}

namespace {

template <class T>
Result<T> decode_body(ByteView body, std::string_view context) {
  auto v = tosk_protocol::decode<T>(body);
  if (!v) {
    return std::unexpected(
        Error("bad_frame", std::string(tosk_protocol::display(v.error()))).context(std::string(context)));
  }
  return std::move(*v);
}

}  // namespace

Bytes encode_request(const IpcRequest& request) { return tosk_protocol::encode(request); }

Result<IpcRequest> decode_request(ByteView body) {
  return decode_body<IpcRequest>(body, "deserialize ipc request");
}

Bytes encode_frame(const IpcFrame& frame) { return tosk_protocol::encode(frame); }

Result<IpcFrame> decode_frame(ByteView body) {
  return decode_body<IpcFrame>(body, "deserialize ipc frame");
}

}  // namespace tosk_ipc
