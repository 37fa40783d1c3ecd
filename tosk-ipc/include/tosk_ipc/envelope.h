// The envelopes of the local socket: what a client writes (`IpcRequest`), what
// the daemon writes (`IpcFrame`: a response, a live event or a numbered event
// record) and the response with its error record. They travel only in the
// compact binary encoding, one per frame (see frame.h); they have no JSON use.
//
// Plain values; encoding and decoding are pure and thread-safe. Nothing here
// needs Asio, so both the client and the daemon include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/event_record.h"
#include "tosk_protocol/response.h"

namespace tosk_ipc {

// The id the daemon answers with when it could not read a request and so has
// no id to copy. Clients never mint it.
inline constexpr std::string_view unread_request_id = "0";

struct IpcRequest {
  std::string id;
  tosk_protocol::cmd::Cmd cmd;

  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"id", &IpcRequest::id},
                      tosk_protocol::Field{"cmd", &IpcRequest::cmd}};
  }
  friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
};

struct IpcError {
  std::string code;     // snake_case, for programs ("bad_frame", "timeout")
  std::string message;  // one English sentence for people

  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"code", &IpcError::code},
                      tosk_protocol::Field{"message", &IpcError::message}};
  }
  friend bool operator==(const IpcError&, const IpcError&) = default;
};

// The daemon always sends `ok` with `response` alone or `!ok` with `error`
// alone; readers still decide by `ok` only.
struct IpcResponse {
  std::string id;
  bool ok = false;
  std::optional<tosk_protocol::CmdResponse> response;
  std::optional<IpcError> error;

  static IpcResponse success(std::string id, tosk_protocol::CmdResponse response);
  static IpcResponse failure(std::string id, std::string code, std::string message);

  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"id", &IpcResponse::id},
                      tosk_protocol::Field{"ok", &IpcResponse::ok},
                      tosk_protocol::Field{"response", &IpcResponse::response},
                      tosk_protocol::Field{"error", &IpcResponse::error}};
  }
  friend bool operator==(const IpcResponse&, const IpcResponse&) = default;
};

namespace frame_kind {

struct Response {
  static constexpr std::string_view wire_name = "Response";
  static constexpr bool newtype = true;
  IpcResponse value;
  friend bool operator==(const Response&, const Response&) = default;
};

struct Event {
  static constexpr std::string_view wire_name = "Event";
  static constexpr bool newtype = true;
  tosk_protocol::wire::WireEvent value;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Record {
  static constexpr std::string_view wire_name = "Record";
  static constexpr bool newtype = true;
  tosk_protocol::EventRecord value;
  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace frame_kind

// One daemon-to-client frame body. The order is the binary tag order (0, 1, 2)
// and must never change; a tag above 2 fails to decode.
struct IpcFrame : tosk_protocol::OneOf<frame_kind::Response, frame_kind::Event, frame_kind::Record> {
  using OneOf::OneOf;
  using Response = frame_kind::Response;
  using Event = frame_kind::Event;
  using Record = frame_kind::Record;

  friend bool operator==(const IpcFrame&, const IpcFrame&) = default;
};

// The next request id of a connection: adds one to `counter` (which starts at
// 0) and returns "r" and the new value, so a connection's ids run r1, r2, ….
std::string mint_id(std::uint64_t& counter);

// Frame bodies. Decoding ignores bytes after the value; an empty body always
// fails. Failures carry the context "deserialize ipc request" (daemon side) or
// "deserialize ipc frame" (client side) over the decoding error, with code
// "bad_frame".
tosk_protocol::Bytes encode_request(const IpcRequest& request);
tosk_protocol::Result<IpcRequest> decode_request(tosk_protocol::ByteView body);
tosk_protocol::Bytes encode_frame(const IpcFrame& frame);
tosk_protocol::Result<IpcFrame> decode_frame(tosk_protocol::ByteView body);

}  // namespace tosk_ipc
