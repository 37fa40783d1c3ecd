// One inbox partition: every record of the partition in memory, appended to a
// frame log ("log.dat") on disk, numbered from 1 in arrival order, with
// duplicates refused (the same record id, or a copy of a message held
// already), and per named reader a cursor that only moves forward
// (cursor_book.h).
//
// Thread-safe. One mutex guards the records and the log and is held for each
// whole operation (including the log write of `append` and the copies made by
// readers), never across an await or a notification. Readers return copies;
// nothing outside holds a reference into the records. `changes()` is sent the
// new sequence number after every stored append, with the lock released: a
// waiting reader subscribes first, then reads, so an append in between still
// wakes it (`wait_after` does just that).
//
// Generic over the record type R, which has `seq` (u64, set here), `id` (32
// bytes, equal for equal content), `convo` (Convo) and `flags` (u32; the bit of
// value 2 marks a record that mentions the user) and a compact binary codec.
// A record type may also name the message a record carries among its copies
// (`inbox_copy_id`, found by argument-dependent lookup): a record whose
// message is held already, under whatever record id, is a duplicate too.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tosk_daemon/inbox/cursor_book.h"
#include "tosk_daemon/rt/broadcast.h"
#include "tosk_mesh/framed/frame_log.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon::inbox {

using RecordId = tosk_protocol::ByteArray<32>;

template <class R>
concept InboxRecordLike = requires(R r, const R& c) {
  { r.seq } -> std::same_as<std::uint64_t&>;
  { c.id } -> std::convertible_to<const RecordId&>;
  { c.convo } -> std::convertible_to<const tosk_protocol::Convo&>;
  { c.flags } -> std::convertible_to<std::uint32_t>;
  tosk_protocol::Codec<R>::encode;
};

inline constexpr std::string_view inbox_log_file_name = "log.dat";
inline constexpr std::uint32_t mention_flag = 2;

// Unread records of one conversation for one reader.
struct UnreadTally {
  tosk_protocol::Convo convo;
  std::uint64_t count = 0;
  std::uint64_t mentions = 0;
  friend bool operator==(const UnreadTally&, const UnreadTally&) = default;
};

// What a filtered read saw: the records it kept, in log order, and the
// sequence number of the last record it looked at (its `after` when none).
template <class R>
struct Scan {
  std::vector<R> kept;
  std::uint64_t examined = 0;
};

struct UnreadSummary {
  std::vector<UnreadTally> tallies;  // ordered by each conversation's first unread record
  std::uint64_t latest_seq = 0;      // the last sequence number given out; 0 when none
};

namespace store_detail {
struct IdHash {
  std::size_t operator()(const RecordId& id) const noexcept;
};
template <class R>
concept NamesItsCopies = requires(const R& r) {
  { inbox_copy_id(r) } -> std::same_as<std::optional<RecordId>>;
};
template <class R>
std::optional<RecordId> copy_of(const R& r) {
  if constexpr (NamesItsCopies<R>) {
    return inbox_copy_id(r);
  } else {
    return std::nullopt;
  }
}
// A partition name is one plain folder name: not empty, not "." or "..", no
// "/" and no NUL, so it can never reach outside the inbox folder.
tosk_protocol::Status check_partition_name(std::string_view name);
// "unknown_convo": a mark names a conversation the partition does not hold.
tosk_protocol::Error unknown_convo(std::string_view key);
void warn_torn_tail(const std::filesystem::path& dir, std::uint64_t bytes);
}  // namespace store_detail

template <InboxRecordLike R>
class BasicInboxStore {
  struct Key {};

 public:
  using Record = R;
  // Which records a filtered read keeps; an empty one keeps every record.
  // Runs under the store's lock, so it must not call back into the store.
  using Keep = std::function<bool(const R&)>;

  // Opens (creating when missing) the partition `inbox_root`/`name`. Fails
  // when the name is not a plain folder name or the log cannot be opened or
  // read; the files are then left as they are. A cut torn tail is logged.
  static tosk_protocol::Result<std::shared_ptr<BasicInboxStore>> open(
      const std::filesystem::path& inbox_root, std::string_view name);

  // Stores the record with the next sequence number and returns it, or
  // returns none (and consumes no number) when a record of the same id, or
  // of the same copy id, is held. A log write error is returned and changes
  // nothing in memory.
  tosk_protocol::Result<std::optional<std::uint64_t>> append(R record);

  // The first `limit` records with `seq` > `after`, in log order.
  std::vector<R> read_after(std::uint64_t after, std::size_t limit) const;
  // The same, of one conversation.
  std::vector<R> read_convo_after(const tosk_protocol::Convo& convo, std::uint64_t after,
                                  std::size_t limit) const;
  // `read_convo_after` when a conversation is given, else `read_after`.
  std::vector<R> read_matching(std::uint64_t after, std::size_t limit,
                               const std::optional<tosk_protocol::Convo>& convo) const;
  std::vector<R> read_convo_or_all(const std::optional<tosk_protocol::Convo>& convo,
                                   std::uint64_t after, std::size_t limit) const {
    return read_matching(after, limit, convo);
  }

  // The first `limit` records after `after` (of `convo` when given) that
  // `keep` passes. Records it drops are read past and do not count towards
  // `limit`, so a filter that rarely matches still reaches the end.
  Scan<R> scan_after(std::uint64_t after, std::size_t limit, const std::optional<tosk_protocol::Convo>& convo,
                     const Keep& keep) const;

  // `scan_after`'s kept records as soon as there are any, waiting for new
  // appends until `deadline`; empty at the deadline (or for a `limit` of 0).
  // Each round subscribes to `changes()` before it reads, so an append in
  // between still wakes it, and resumes after the last record it examined.
  // Holds no lock while it waits; the store must outlive the call. Defined
  // in inbox_store_wait.h (instantiated with the store).
  rt::Task<std::vector<R>> wait_after(std::uint64_t after, std::size_t limit,
                                      std::optional<tosk_protocol::Convo> convo,
                                      std::chrono::steady_clock::time_point deadline, Keep keep = {}) const;

  // How many records of `convo` have `seq` > `after`.
  std::size_t count_convo_after(const tosk_protocol::Convo& convo, std::uint64_t after) const;

  // Every conversation of the partition once, the one with the newest record first.
  std::vector<tosk_protocol::Convo> known_convos() const;
  // The reader's unread records per conversation, and the latest sequence
  // number. Records `counts` rejects are not unread (the user's own lines).
  UnreadSummary unread_by_convo(std::string_view reader, const Keep& counts = {}) const;

  // Moves the reader's cursor forward and persists the cursors; refused for a
  // reader name or a new reader the book does not take (see CursorBook).
  tosk_protocol::Status ack(std::string_view reader, std::uint64_t seq) { return cursors_.ack(reader, seq); }
  std::uint64_t cursor(std::string_view reader) const { return cursors_.get(reader); }

  // Marks `convo`'s records through `seq` read for the reader, also past
  // its cursor: other conversations' records before them stay unread. The
  // cursor then moves over every record a mark covers, and marks it passes
  // go. Only readers that mark have marks; for the others unread is what
  // follows the cursor. A conversation the partition holds no record of is
  // refused ("unknown_convo"), as is what `CursorBook::mark` refuses.
  tosk_protocol::Status mark(std::string_view reader, const tosk_protocol::Convo& convo, std::uint64_t seq);
  ConvoMarks marks(std::string_view reader) const { return cursors_.marks(reader); }
  // Where the reader's unread records of `convo` start: after its cursor
  // and after its mark of that conversation.
  std::uint64_t convo_cursor(std::string_view reader, const tosk_protocol::Convo& convo) const {
    const auto m = marks(reader);
    const auto it = m.find(convo.key());
    return std::max(cursor(reader), it == m.end() ? 0 : it->second);
  }
  // Whether a mark of the reader's covers `r`.
  static bool marked(const ConvoMarks& marks, const R& r) {
    if (marks.empty()) return false;
    const auto it = marks.find(r.convo.key());
    return it != marks.end() && r.seq <= it->second;
  }

  std::size_t len() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  // The last sequence number given out; 0 for an empty partition.
  std::uint64_t latest_seq() const {
    std::lock_guard lock(mu_);
    return next_seq_ - 1;
  }
  const std::filesystem::path& dir() const { return dir_; }
  const rt::Broadcast<std::uint64_t>& changes() const { return changes_; }

  // Why the cursors were lost when the partition opened ("cursors.dat" could
  // not be read), given to the first caller only: the loss is told once.
  std::optional<std::string> take_cursor_loss() {
    std::lock_guard lock(mu_);
    return std::exchange(cursor_loss_, std::nullopt);
  }

  BasicInboxStore(Key, std::filesystem::path dir, tosk_mesh::framed::Loaded<R> loaded, OpenedCursors cursors)
      : dir_(std::move(dir)),
        cursors_(dir_, std::move(cursors.cursors)),
        records_(std::move(loaded.records)),
        log_(std::move(loaded.log)),
        cursor_loss_(std::move(cursors.lost)) {
    next_seq_ = records_.empty() ? 1 : records_.back().seq + 1;
    seen_.reserve(records_.size());
    std::unordered_set<std::string> convos;
    for (const auto& r : records_) {
      seen_.insert(r.id);
      if (auto copy = store_detail::copy_of(r)) copies_.insert(*copy);
      convos.insert(r.convo.key());
    }
    // Marks of conversations the partition does not hold hide nothing.
    cursors_.drop_marks_unless([&convos](std::string_view key) { return convos.contains(std::string(key)); });
  }

 private:
  template <class Keep>
  std::vector<R> copy_after_locked(std::uint64_t after, std::size_t limit, Keep keep) const {
    std::vector<R> out;
    for (const auto& r : records_) {
      if (out.size() >= limit) break;
      if (r.seq > after && keep(r)) out.push_back(r);
    }
    return out;
  }

  const std::filesystem::path dir_;
  CursorBook cursors_;
  rt::Broadcast<std::uint64_t> changes_{1};

  mutable std::mutex mu_;  // guards everything below
  std::vector<R> records_;
  std::unordered_set<RecordId, store_detail::IdHash> seen_;
  // The copy ids of the records held: for as long as a message is kept, a
  // copy of it offered again (by another road, under a new item id, after
  // the replay guard forgot it) is known.
  std::unordered_set<RecordId, store_detail::IdHash> copies_;
  tosk_mesh::framed::FrameLog log_;
  std::uint64_t next_seq_ = 1;
  std::optional<std::string> cursor_loss_;
};

// ---- implementation --------------------------------------------------------

template <InboxRecordLike R>
tosk_protocol::Result<std::shared_ptr<BasicInboxStore<R>>> BasicInboxStore<R>::open(
    const std::filesystem::path& inbox_root, std::string_view name) {
  if (auto ok = store_detail::check_partition_name(name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::filesystem::path dir = inbox_root / name;
  auto loaded = tosk_mesh::framed::FrameLog::open<R>(dir, inbox_log_file_name, tosk_mesh::framed::inbox_log);
  if (!loaded) return std::unexpected(std::move(loaded.error()).context("open inbox log"));
  if (loaded->truncated > 0) store_detail::warn_torn_tail(dir, loaded->truncated);
  // Unreadable cursors cost the cursors, never the partition.
  auto cursors = open_cursors(dir);
  return std::make_shared<BasicInboxStore>(Key{}, std::move(dir), std::move(*loaded), std::move(cursors));
}

template <InboxRecordLike R>
tosk_protocol::Result<std::optional<std::uint64_t>> BasicInboxStore<R>::append(R record) {
  std::uint64_t seq = 0;
  const auto copy = store_detail::copy_of(record);
  {
    std::lock_guard lock(mu_);
    if (seen_.contains(record.id) || (copy && copies_.contains(*copy))) return std::optional<std::uint64_t>{};
    record.seq = next_seq_;
    if (auto w = log_.append(record); !w) {
      return std::unexpected(std::move(w.error()).context("append to inbox log"));
    }
    seq = next_seq_++;
    seen_.insert(record.id);
    if (copy) copies_.insert(*copy);
    records_.push_back(std::move(record));
  }
  changes_.send(seq);
  return std::optional<std::uint64_t>(seq);
}

template <InboxRecordLike R>
std::vector<R> BasicInboxStore<R>::read_after(std::uint64_t after, std::size_t limit) const {
  std::lock_guard lock(mu_);
  return copy_after_locked(after, limit, [](const R&) { return true; });
}

template <InboxRecordLike R>
std::vector<R> BasicInboxStore<R>::read_convo_after(const tosk_protocol::Convo& convo,
                                                    std::uint64_t after, std::size_t limit) const {
  std::lock_guard lock(mu_);
  return copy_after_locked(after, limit, [&](const R& r) { return r.convo == convo; });
}

template <InboxRecordLike R>
std::vector<R> BasicInboxStore<R>::read_matching(std::uint64_t after, std::size_t limit,
                                                 const std::optional<tosk_protocol::Convo>& convo) const {
  return convo ? read_convo_after(*convo, after, limit) : read_after(after, limit);
}

template <InboxRecordLike R>
Scan<R> BasicInboxStore<R>::scan_after(std::uint64_t after, std::size_t limit,
                                       const std::optional<tosk_protocol::Convo>& convo, const Keep& keep) const {
  Scan<R> out;
  out.examined = after;
  if (limit == 0) return out;
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.seq <= after) continue;
    out.examined = r.seq;
    if (convo && !(r.convo == *convo)) continue;
    if (keep && !keep(r)) continue;
    out.kept.push_back(r);
    if (out.kept.size() >= limit) break;
  }
  return out;
}

template <InboxRecordLike R>
std::size_t BasicInboxStore<R>::count_convo_after(const tosk_protocol::Convo& convo, std::uint64_t after) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const R& r) { return r.seq > after && r.convo == convo; }));
}

template <InboxRecordLike R>
std::vector<tosk_protocol::Convo> BasicInboxStore<R>::known_convos() const {
  std::lock_guard lock(mu_);
  std::vector<tosk_protocol::Convo> out;
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (std::find(out.begin(), out.end(), it->convo) == out.end()) out.push_back(it->convo);
  }
  return out;
}

template <InboxRecordLike R>
tosk_protocol::Status BasicInboxStore<R>::mark(std::string_view reader, const tosk_protocol::Convo& convo,
                                               std::uint64_t seq) {
  const std::string key = convo.key();
  const std::uint64_t cursor = cursors_.get(reader);
  ConvoMarks read = cursors_.marks(reader);
  read[key] = std::max(read[key], seq);
  std::uint64_t through = cursor;
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = std::any_of(records_.begin(), records_.end(), [&](const R& r) { return r.convo == convo; });
    for (const auto& r : records_) {
      if (r.seq <= cursor) continue;
      if (!marked(read, r)) break;
      through = r.seq;
    }
  }
  if (!held) return std::unexpected(store_detail::unknown_convo(key));
  // One change, one file write, taken with no store lock held.
  return cursors_.mark(reader, key, seq, through);
}

template <InboxRecordLike R>
UnreadSummary BasicInboxStore<R>::unread_by_convo(std::string_view reader, const Keep& counts) const {
  const std::uint64_t cursor = cursors_.get(reader);
  const ConvoMarks read = cursors_.marks(reader);
  std::lock_guard lock(mu_);
  UnreadSummary out;
  for (const auto& r : records_) {
    if (r.seq <= cursor || marked(read, r)) continue;
    if (counts && !counts(r)) continue;
    auto it = std::find_if(out.tallies.begin(), out.tallies.end(),
                           [&](const UnreadTally& t) { return t.convo == r.convo; });
    if (it == out.tallies.end()) it = out.tallies.insert(out.tallies.end(), UnreadTally{r.convo, 0, 0});
    ++it->count;
    if (r.flags & mention_flag) ++it->mentions;
  }
  out.latest_seq = next_seq_ - 1;
  return out;
}

}  // namespace tosk_daemon::inbox
