// Finding frame boundaries again after damage in the middle of a frame log.
//
// The format has no checksum and no per-record marker, so a boundary is
// trusted only when the frames starting there run back to back, each with a
// length from 1 to the limit, exactly to the end of the file. One flipped bit
// in a length field then costs the one record it belongs to instead of every
// later record. Whether the records decode is the caller's check.
//
// Pure: borrows the file's bytes, which must outlive the index. Not
// thread-safe (one caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tosk_protocol/bytes.h"

namespace tosk_mesh::framed {

class BoundaryIndex {
 public:
  // Marks, in one pass from the end, every offset from which whole frames
  // chain to the end of `file`. Costs one bit per byte of the file.
  BoundaryIndex(tosk_protocol::ByteView file, std::uint32_t record_limit);

  // The first offset above `after` (and below the end of the file) from
  // which the frames chain to the end; none when there is no such offset.
  std::optional<std::size_t> next_after(std::size_t after) const;

 private:
  std::vector<bool> reaches_end_;  // by offset; the end itself counts
};

}  // namespace tosk_mesh::framed
