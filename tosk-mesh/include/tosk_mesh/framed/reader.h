// Walking the frames of a frame log's bytes, front to back. Pure: it reads a
// borrowed buffer (the whole file, magic included), which must outlive the
// reader. Not thread-safe (one cursor, one caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tosk_mesh/framed/format.h"
#include "tosk_protocol/bytes.h"

namespace tosk_mesh::framed {

// One whole frame: its record bytes and the file offset just past it.
struct Frame {
  tosk_protocol::ByteView record;
  std::size_t end = 0;
};

class FrameReader {
 public:
  // `file` must pass `check_header`; reading starts after the magic, or at
  // `start` (a frame boundary found after damage; at most the file's size).
  FrameReader(tosk_protocol::ByteView file, std::uint32_t record_limit)
      : file_(file), limit_(record_limit), pos_(magic_size) {}
  FrameReader(tosk_protocol::ByteView file, std::uint32_t record_limit, std::size_t start)
      : file_(file), limit_(record_limit), pos_(start) {}

  // The next frame, or none where the valid frames end: fewer than four bytes
  // left, a zero length, a length above the limit, or fewer bytes than the
  // length announces. Once it returns none it keeps returning none.
  std::optional<Frame> next();

  // Where the next frame starts; once `next` returned none, where the valid
  // frames ended.
  std::size_t position() const { return pos_; }

 private:
  tosk_protocol::ByteView file_;
  std::uint32_t limit_;
  std::size_t pos_;
  bool done_ = false;
};

}  // namespace tosk_mesh::framed
