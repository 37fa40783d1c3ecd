/*
 * Marks every byte offset from which a chain of well-formed frames runs exactly to the end of the
 * file. A frame is well-formed when its length is nonzero, within the record limit and inside the
 * file. next_after uses these marks to find where reading can resume after damage.
 */
#include "tosk_mesh/framed/recovery.h"

#include "tosk_mesh/framed/format.h"

namespace tosk_mesh::framed {

BoundaryIndex::BoundaryIndex(tosk_protocol::ByteView file, std::uint32_t record_limit)
    : reaches_end_(file.size() + 1, false) {
  const std::size_t size = file.size();
  reaches_end_[size] = true;
  for (std::size_t p = size; p-- > 0;) {
    if (size - p < length_size) continue;
    const std::uint32_t len = load_length(file.data() + p);
    if (len == 0 || len > record_limit || size - p - length_size < len) continue;
    // Built from the end backward, so the offset just past this frame is already settled. For
    // example, with a 4-byte length, a frame at 10 of length 6 in a 20-byte file copies the mark
    // at 20, which is true.
    reaches_end_[p] = reaches_end_[p + length_size + len];
  }
}

std::optional<std::size_t> BoundaryIndex::next_after(std::size_t after) const {
  const std::size_t end = reaches_end_.size() - 1;
  for (std::size_t p = after + 1; p < end; ++p) {
    if (reaches_end_[p]) return p;
  }
  return std::nullopt;
}

}  // namespace tosk_mesh::framed
