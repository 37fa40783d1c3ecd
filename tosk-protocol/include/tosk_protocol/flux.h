// The board's credit amount: decimal text as the relay sent it, with a numeric
// view for comparison.
#pragma once

#include <string>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

struct Flux {
  std::string text;
  // The amount as a number: one optional leading "+", digits only, at most
  // 2^128-1; anything else reads as 0. Never fails.
  u128 as_u128() const;
  friend bool operator==(const Flux&, const Flux&) = default;
};

template <>
struct Codec<Flux> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, const Flux& f) { w.text(f.text); }
  static Decoded<Flux> decode(Reader& r) {
    auto t = r.text();
    if (!t) return std::unexpected(t.error());
    return Flux{std::move(*t)};
  }
  static void json(JsonText& j, const Flux& f) { j.string(f.text); }
  static Result<Json> value(const Flux& f) { return Json(f.text); }
};

}  // namespace tosk_protocol
