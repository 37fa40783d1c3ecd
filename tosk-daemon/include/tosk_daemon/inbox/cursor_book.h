// The readers' cursors of one inbox partition: per reader name, the highest
// sequence number it acknowledged, kept in memory and in "cursors.dat" (the
// whole map in the compact binary encoding, text keys ascending).
//
// Any local caller allowed to read names readers and marks, so the book is
// bounded: names have a bounded length and the book a bounded number of
// readers and marks, past which a change is refused. The file it writes is
// then always one `load_cursors` reads back.
//
// Thread-safe. A cursor only moves forward. Each change writes the file once;
// writes are serialised and each writes the newest map, so the file never
// goes back to an older state even when acknowledgements race; each write
// goes through a temporary file of its own in the same folder, renamed over
// "cursors.dat".
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon::inbox {

inline constexpr std::string_view cursors_file_name = "cursors.dat";
// Where an unreadable "cursors.dat" is set aside, so it is reported once.
inline constexpr std::string_view cursors_aside_name = "cursors.dat.bad";

// The largest "cursors.dat" read back; what the book may hold stays below it.
inline constexpr std::uint64_t cursors_file_limit = 1 << 20;
inline constexpr std::size_t max_reader_name = 128;      // bytes
inline constexpr std::size_t max_marked_convo_key = 256;  // bytes
inline constexpr std::size_t max_readers = 256;
inline constexpr std::size_t max_marks = 1024;

// The readers tosk ships (its command line, MCP server, cockpit and
// agent-host monitor), whose fixed commands cannot read under another name:
// always given a place beyond `max_readers`, and room for `max_own_marks`
// marks among them beyond `max_marks`, so no other reader fills the book
// before them.
inline constexpr auto own_readers = tosk_protocol::cmd::shipped_consumers;
inline constexpr std::size_t max_own_marks = max_marks;

constexpr std::size_t longest_own_reader() {
  std::size_t longest = 0;
  for (const auto name : own_readers) longest = std::max(longest, name.size());
  return longest;
}

// Key, its length and a 10-byte number per entry, with room for the count;
// a mark's key is its reader and conversation with two separators.
static_assert((max_readers + own_readers.size()) * (max_reader_name + 12) +
                      max_marks * (max_reader_name + max_marked_convo_key + 2 + 12) +
                      max_own_marks * (longest_own_reader() + max_marked_convo_key + 2 + 12) + 16 <
                  cursors_file_limit,
              "a full cursor book must fit the file its loader reads back");

using CursorMap = std::map<std::string, std::uint64_t>;

// A reader's marks: conversation key to the sequence number through which
// that conversation is read, past the reader's cursor.
using ConvoMarks = std::map<std::string, std::uint64_t, std::less<>>;

// A reader name the book takes: 1 to `max_reader_name` bytes, none of them a
// control character (marks are stored under names that hold one). Else
// "bad_consumer".
tosk_protocol::Status check_reader_name(std::string_view reader);

// The map in `dir`/"cursors.dat"; an empty map when the file is missing. A
// file that exists but cannot be read (an I/O error, not a regular file,
// over `cursors_file_limit`) or does not decode is an error naming it, and
// the file is left as it is.
tosk_protocol::Result<CursorMap> load_cursors(const std::filesystem::path& dir);

// Replaces `dir`/"cursors.dat" with `cursors`: a fresh temporary file (0600)
// is written, synced and renamed over it. A map whose encoding is over
// `cursors_file_limit` is refused before anything is written. On failure the
// old file is intact and the temporary file is removed. Callers serialise
// calls per folder.
tosk_protocol::Status write_cursors(const std::filesystem::path& dir, const CursorMap& cursors);

// Removes the temporary cursor files in `dir` that a crash mid-write left
// (see `storage::remove_stale_temporaries`, and the older random-suffixed
// "cursors.dat.tmp.XXXXXX"). Only for a daemon holding its home folder's
// lock, before the partition opens. Returns how many were removed.
std::size_t remove_stale_cursor_temporaries(const std::filesystem::path& dir);

// `load_cursors` for a partition that opens anyway: a file that cannot be
// read costs the cursors, never the partition. It is then logged once
// ("inbox cursors could not be read; every reader starts again from 0"), a
// regular file is set aside as "cursors.dat.bad" (replacing an older one) so
// the next start does not report it again, and `lost` says why (and where
// the file was set aside).
struct OpenedCursors {
  CursorMap cursors;
  std::optional<std::string> lost;
};
OpenedCursors open_cursors(const std::filesystem::path& dir);

// How many readers (with a cursor, besides `own_readers`) and marks (of
// other readers, and of `own_readers` among them) a book takes; smaller in
// tests.
struct CursorLimits {
  std::size_t readers = max_readers;
  std::size_t marks = max_marks;
  std::size_t own_marks = max_own_marks;
};

class CursorBook {
 public:
  // Entries of readers whose names `check_reader_name` refuses are dropped:
  // no command can name those readers any more. A map over `limits` (from
  // an older daemon) is kept; it takes no new reader or mark until under.
  CursorBook(std::filesystem::path dir, CursorMap cursors, CursorLimits limits = {});
  CursorBook(const CursorBook&) = delete;
  CursorBook& operator=(const CursorBook&) = delete;

  // The reader's cursor; 0 when it has none.
  std::uint64_t get(std::string_view reader) const;

  // Moves the reader's cursor to `seq` when that is higher, drops the
  // reader's marks it passes and persists the map; a failed write is logged
  // ("failed to persist inbox cursors; acks may replay") and the cursor in
  // memory keeps its new value. At or below the cursor nothing changes. A
  // bad name ("bad_consumer") or a new reader past the limit
  // ("too_many_consumers") is refused and changes nothing. Blocks on file
  // I/O; never called with another lock held.
  tosk_protocol::Status ack(std::string_view reader, std::uint64_t seq);

  // A reader's marks. They live in the same map and file, under names no
  // reader is given (a unit separator first), so an older daemon reads the
  // file as it always did.
  ConvoMarks marks(std::string_view reader) const;
  // Marks `convo` read through `seq` for the reader and moves its cursor to
  // `cursor` when that is higher, as one change written once. Marks the
  // cursor passes go. Refused, changing nothing: a bad reader name, a
  // conversation key over `max_marked_convo_key` ("bad_arg"), a new mark
  // past the limit ("too_many_marks"), a new reader past the limit.
  tosk_protocol::Status mark(std::string_view reader, std::string_view convo, std::uint64_t seq,
                             std::uint64_t cursor);

  // Drops every mark whose conversation `held` does not know (kept only by
  // a partition that holds it). Written with the next change.
  void drop_marks_unless(const std::function<bool(std::string_view convo)>& held);

 private:
  void persist();
  // How many readers (cursor entries) the map holds, and how many marks of
  // `own_readers` (`own`) or of the others.
  std::size_t readers_locked() const;
  std::size_t marks_locked(bool own) const;
  // "too_many_consumers": the limits, and the way out.
  tosk_protocol::Error too_many_readers() const;
  // Sets the cursor and drops the reader's marks it passes.
  void move_locked(std::string_view reader, std::uint64_t seq);

  const std::filesystem::path dir_;
  const CursorLimits limits_;
  mutable std::mutex mu_;  // guards cursors_ and version_
  CursorMap cursors_;
  std::uint64_t version_ = 0;  // bumped on every change
  std::mutex write_mu_;        // one file write at a time; guards written_
  std::uint64_t written_ = 0;  // version_ last put on disk
};

}  // namespace tosk_daemon::inbox
