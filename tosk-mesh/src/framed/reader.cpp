#include "tosk_mesh/framed/reader.h"

namespace tosk_mesh::framed {

std::optional<Frame> FrameReader::next() {
  if (done_ || file_.size() - pos_ < length_size) {
    done_ = true;
    return std::nullopt;
  }
  const std::uint32_t len = load_length(file_.data() + pos_);
  const std::size_t body = pos_ + length_size;
  // A zero length never occurs in a written log; treat it like any other
  // damage rather than as an empty record, so garbage past it is not read.
  if (len == 0 || len > limit_ || file_.size() - body < len) {
    done_ = true;
    return std::nullopt;
  }
  pos_ = body + len;
  return Frame{file_.subspan(body, len), pos_};
}

}  // namespace tosk_mesh::framed
