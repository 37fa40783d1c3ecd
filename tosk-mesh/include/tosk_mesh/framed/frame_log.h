// An open frame log file: opening reads every record back and cuts a damaged
// tail; appending writes one frame with one write. Generic over the record
// type through the compact binary codec; each use fixes its magic and limit
// (format.h).
//
// Not thread-safe: a log has one owner, which serialises every call. Move-only;
// the file closes when the log is dropped. Folders it creates are 0700 and the
// file 0600 (before the umask): logs hold decrypted messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "tosk_mesh/framed/format.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"

namespace tosk_mesh::framed {

struct Opened;
template <class T>
struct Loaded;

class FrameLog {
 public:
  // Sees each frame's record bytes in file order; returning false ends the
  // valid part of the log at the start of that frame.
  using Accept = std::function<bool(tosk_protocol::ByteView record)>;

  // Opens `dir`/`file_name`, creating missing folders and the file (written
  // with exactly the magic). A file that is shorter than the magic or starts
  // otherwise fails with code "invalid_data" and "frame log header mismatch"
  // and is not changed. A symbolic link, anything but a regular file, or a
  // file above the use's size limit fails with "io" naming the path and is
  // not changed.
  // Damage (a frame that is cut short, has a zero or over-limit length, or is
  // not accepted) does not end the log: everything from the first damaged
  // frame on is first copied to "<file_name>.damaged-<unix seconds>" (0600,
  // synced), then whole frames after the damage that chain to the end of the
  // file (recovery.h) and are accepted are moved down to follow the last
  // good one, and the rest is cut, with a warning. `accept` sees every kept
  // frame in file order. If the copy cannot be written, the open fails and
  // the file is not changed.
  // Other failures are "io" errors naming the step and the path; then no
  // records are returned.
  static tosk_protocol::Result<Opened> open_raw(const std::filesystem::path& dir,
                                                std::string_view file_name, const LogKind& kind,
                                                const Accept& accept);

  // `open_raw` decoding each frame as one T; a frame that does not decode ends
  // the log there. Bytes after the value inside its frame are ignored.
  template <class T>
  static tosk_protocol::Result<Loaded<T>> open(const std::filesystem::path& dir,
                                               std::string_view file_name, const LogKind& kind) {
    std::vector<T> records;
    auto opened = open_raw(dir, file_name, kind, [&](tosk_protocol::ByteView bytes) {
      auto v = tosk_protocol::decode<T>(bytes);
      if (!v) return false;
      records.push_back(std::move(*v));
      return true;
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Loaded<T>{std::move(records), std::move(opened->log), opened->truncated};
  }

  // Appends one encoded record as one frame at the end of the valid log.
  // A record that is empty or longer than the use's limit is refused with
  // "invalid_data" and nothing is written: the next open would end the log
  // there and drop every later record. A frame that would take the file past
  // the use's size limit is refused with "too_large" and nothing is written:
  // the next open would refuse the whole log. On a failed write the partial
  // frame is cut away (now, or before the next append) so it cannot hide
  // later frames.
  tosk_protocol::Status append_bytes(tosk_protocol::ByteView record);

  template <class T>
  tosk_protocol::Status append(const T& record) {
    // The record is encoded straight after room for its length: no copy.
    tosk_protocol::Bytes frame;
    frame.reserve(256);
    frame.resize(length_size);
    tosk_protocol::encode_into(frame, record);
    return write_frame(std::move(frame));
  }

  // Offset just past the last whole record: the file's length unless a failed
  // write left bytes that are still to be cut.
  std::uint64_t end_offset() const { return end_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint32_t record_limit() const { return limit_; }

  FrameLog(FrameLog&& other) noexcept { *this = std::move(other); }
  FrameLog& operator=(FrameLog&& other) noexcept;
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  ~FrameLog();

 private:
  FrameLog(int fd, std::filesystem::path path, const LogKind& kind, std::uint64_t end)
      : fd_(fd), path_(std::move(path)), limit_(kind.record_limit), file_limit_(kind.file_limit), end_(end) {}

  // `frame` holds a 4-byte placeholder followed by the record.
  tosk_protocol::Status write_frame(tosk_protocol::Bytes frame);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint32_t limit_ = 0;
  std::uint64_t file_limit_ = 0;
  std::uint64_t end_ = 0;
  // A failed write may have left bytes after `end_`; they are cut first.
  bool tail_dirty_ = false;
};

// What opening gives back: the log positioned after the last whole record,
// how many bytes damage cost the file (0 when it was intact), and how many of
// the records kept came after the damage.
struct Opened {
  FrameLog log;
  std::uint64_t truncated = 0;
  std::uint64_t recovered = 0;
};

// The same with the records decoded, in file order.
template <class T>
struct Loaded {
  std::vector<T> records;
  FrameLog log;
  std::uint64_t truncated = 0;
};

}  // namespace tosk_mesh::framed
