// A cursor over MessagePack bytes: reads one header at a time from the front
// and never past the end. Only what config.dat needs: typed headers, the
// payload of strings, and skipping one whole value of any type without
// recursion (so no nesting depth can exhaust the stack).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"

namespace tosk_config::msgpack {

using tosk_protocol::ByteView;
using tosk_protocol::Result;
using tosk_protocol::Status;

enum class Kind { nil, boolean, uint, sint, float32, float64, str, bin, array, map, ext };

// "nil", "boolean", "unsigned integer", "string", ... for error messages.
std::string_view describe(Kind k);

struct Header {
  Kind kind = Kind::nil;
  bool boolean = false;      // boolean
  std::uint64_t uint = 0;    // uint; the byte length of str, bin and ext; the count of array and map
  std::int64_t sint = 0;     // sint (negative values and signed encodings)
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  // The next header. For str, bin and ext the payload follows and must be
  // taken (`payload`) or skipped; for array and map the elements follow.
  Result<Header> next();
  // `n` payload bytes.
  Result<ByteView> payload(std::uint64_t n);
  // Skips one complete value, nested ones included.
  Status skip();

 private:
  Result<std::uint64_t> be(unsigned bytes);
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace tosk_config::msgpack
