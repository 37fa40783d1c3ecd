// The readers' cursors of one inbox partition: per reader name, the highest
// sequence number it acknowledged, kept in memory and in "cursors.dat" (the
// whole map in the compact binary encoding, text keys ascending).
//
// Thread-safe. A cursor only moves forward. Writes of the file are serialised
// and each writes the newest map, so the file never goes back to an older
// state even when acknowledgements race; each write goes through a temporary
// file of its own in the same folder, renamed over "cursors.dat".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_daemon::inbox {

inline constexpr std::string_view cursors_file_name = "cursors.dat";

using CursorMap = std::map<std::string, std::uint64_t>;

// A reader's marks: conversation key to the sequence number through which
// that conversation is read, past the reader's cursor.
using ConvoMarks = std::map<std::string, std::uint64_t, std::less<>>;

// The map in `dir`/"cursors.dat". A missing or undecodable file gives an
// empty map: every reader starts again from 0. A file that exists but cannot
// be read (an I/O error, not a regular file, over 1 MiB) is an error naming
// it, and the file is left as it is.
tosk_protocol::Result<CursorMap> load_cursors(const std::filesystem::path& dir);

// Replaces `dir`/"cursors.dat" with `cursors`: a fresh temporary file (0600)
// is written, synced and renamed over it. On failure the old file is intact
// and the temporary file is removed. Callers serialise calls per folder.
tosk_protocol::Status write_cursors(const std::filesystem::path& dir, const CursorMap& cursors);

// Removes the temporary cursor files in `dir` that a crash mid-write left
// (see `storage::remove_stale_temporaries`, and the older random-suffixed
// "cursors.dat.tmp.XXXXXX"). Only for a daemon holding its home folder's
// lock, before the partition opens. Returns how many were removed.
std::size_t remove_stale_cursor_temporaries(const std::filesystem::path& dir);

class CursorBook {
 public:
  CursorBook(std::filesystem::path dir, CursorMap cursors)
      : dir_(std::move(dir)), cursors_(std::move(cursors)) {}
  CursorBook(const CursorBook&) = delete;
  CursorBook& operator=(const CursorBook&) = delete;

  // The reader's cursor; 0 when it has none.
  std::uint64_t get(std::string_view reader) const;

  // Moves the reader's cursor to `seq` when that is higher and persists the
  // map; a failed write is logged ("failed to persist inbox cursors; acks may
  // replay") and the cursor in memory keeps its new value. At or below the
  // cursor nothing is written (a new reader still gets an entry in memory).
  // Blocks on file I/O; never called with another lock held.
  void ack(std::string_view reader, std::uint64_t seq);

  // A reader's marks, and moving one forward as `ack` moves a cursor. They
  // live in the same map and file, under names no reader is given (a unit
  // separator first), so an older daemon reads the file as it always did.
  ConvoMarks marks(std::string_view reader) const;
  void mark(std::string_view reader, std::string_view convo, std::uint64_t seq);

 private:
  void persist();

  const std::filesystem::path dir_;
  mutable std::mutex mu_;  // guards cursors_ and version_
  CursorMap cursors_;
  std::uint64_t version_ = 0;  // bumped on every forward move
  std::mutex write_mu_;        // one file write at a time; guards written_
  std::uint64_t written_ = 0;  // version_ last put on disk
};

}  // namespace tosk_daemon::inbox
