// The number that names one pending relay operation: sent in
// `ClientEnvelope.op`, echoed in `OpResult` and in the `solicited` field of
// replies. A plain value; a varint on the wire, a number in JSON.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol::signaling {

struct OpId {
  std::uint64_t value = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
  friend bool operator==(const OpId&, const OpId&) = default;
};

}  // namespace tosk_protocol::signaling

namespace tosk_protocol {

template <>
struct Codec<signaling::OpId> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, signaling::OpId v) { w.varint(v.value); }
  static Decoded<signaling::OpId> decode(Reader& r) {
    auto v = r.varint(64);
    if (!v) return std::unexpected(v.error());
    return signaling::OpId{*v};
  }
  static void json(JsonText& j, signaling::OpId v) { j.u64(v.value); }
  static Result<Json> value(signaling::OpId v) { return Json(v.value); }
};

}  // namespace tosk_protocol

template <>
struct std::hash<tosk_protocol::signaling::OpId> {
  std::size_t operator()(tosk_protocol::signaling::OpId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
