#include "tosk_daemon/inbox/cursor_book.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "tosk_config/files.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::inbox {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::Error;
using tosk_protocol::Status;

Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return Error("io", fmt::format("{} {}: {}", step, path.string(),
                                 std::error_code(err, std::generic_category()).message()));
}

Status write_all(int fd, const Bytes& bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::size_t remove_stale_cursor_temporaries(const std::filesystem::path& dir) {
  std::size_t removed = tosk_config::storage::remove_stale_temporaries(dir);
  // Earlier versions named them "cursors.dat.tmp." and six random characters,
  // with no writer to check; only the daemon writes cursors, and the caller
  // holds the home, so none of those is being written.
  const std::string legacy = std::string(cursors_file_name) + ".tmp.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != legacy.size() + 6 || !name.starts_with(legacy)) continue;
    const bool random_tail = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(legacy.size()), name.end(),
                                         [](unsigned char c) { return std::isalnum(c) != 0; });
    struct stat st {};
    if (!random_tail || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

tosk_protocol::Result<CursorMap> load_cursors(const std::filesystem::path& dir) {
  // A reader name and a number per reader: a few kilobytes at most. A FIFO,
  // a folder or a huge file planted here must neither hang nor exhaust the
  // daemon, and nothing here may throw.
  const std::filesystem::path path = dir / cursors_file_name;
  auto read = tosk_config::storage::read_file_checked(path, cursors_file_limit);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return CursorMap{};
  auto map = tosk_protocol::decode<CursorMap>(**read);
  if (!map) {
    return std::unexpected(tosk_protocol::to_error(map.error()).context(fmt::format("decode {}", path.string())));
  }
  return std::move(*map);
}

OpenedCursors open_cursors(const std::filesystem::path& dir) {
  auto loaded = load_cursors(dir);
  if (loaded) return {std::move(*loaded), std::nullopt};
  const std::filesystem::path path = dir / cursors_file_name;
  const std::string why = loaded.error().message();
  // Only a plain file is moved: a folder or a FIFO planted here stays, and
  // the next cursor write reports why it cannot replace it.
  struct stat st {};
  bool aside = false;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    aside = ::rename(path.c_str(), (dir / cursors_aside_name).c_str()) == 0;
  }
  const std::string kept = aside ? (dir / cursors_aside_name).string() : std::string();
  tosk_protocol::log::warn("inbox cursors could not be read; every reader starts again from 0",
                           {{"error", why}, {"kept_as", kept}});
  return {CursorMap{}, aside ? fmt::format("{}; it is kept as {}", why, kept) : why};
}

Status write_cursors(const std::filesystem::path& dir, const CursorMap& cursors) {
  const Bytes bytes = tosk_protocol::encode(cursors);
  const std::filesystem::path target = dir / cursors_file_name;
  // A file the loader would refuse costs every cursor at the next start.
  if (bytes.size() > cursors_file_limit) {
    return tosk_protocol::fail("too_large", fmt::format("{} of {} bytes would be over the limit of {}",
                                                        target.string(), bytes.size(), cursors_file_limit));
  }
  // A name of its own per write: two writers never share a half-written file,
  // and one a crash leaves behind is known and swept at the next start.
  auto created = tosk_config::storage::create_temporary(target);
  if (!created) return std::unexpected(std::move(created.error()));
  const int fd = created->fd;
  const std::filesystem::path& tmp = created->path;
  Status st = write_all(fd, bytes, tmp);
  if (st && ::fsync(fd) != 0) st = std::unexpected(io_error("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = std::unexpected(io_error("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = std::unexpected(io_error("rename", tmp, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status check_reader_name(std::string_view reader) {
  const bool control = std::any_of(reader.begin(), reader.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
  if (reader.empty() || reader.size() > max_reader_name || control) {
    return tosk_protocol::fail("bad_consumer", fmt::format("a consumer name is 1 to {} bytes with no control "
                                                           "characters",
                                                           max_reader_name));
  }
  return {};
}

namespace {

// Marks are kept as "\x1f" reader "\x1f" conversation: no reader name holds
// a control character, so they sort apart from every cursor.
constexpr char mark_sep = '\x1f';

std::string marks_prefix(std::string_view reader) {
  std::string out(1, mark_sep);
  out += reader;
  out += mark_sep;
  return out;
}

bool is_mark(std::string_view key) { return key.starts_with(mark_sep); }

// The reader and conversation of a mark's key; none for a malformed one.
std::optional<std::pair<std::string_view, std::string_view>> split_mark(std::string_view key) {
  if (!is_mark(key)) return std::nullopt;
  key.remove_prefix(1);
  const auto sep = key.find(mark_sep);
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(0, sep), key.substr(sep + 1)};
}

bool own_reader(std::string_view reader) {
  return std::find(own_readers.begin(), own_readers.end(), reader) != own_readers.end();
}

}  // namespace

// Said to a reader with no place: a fixed command cannot simply take
// another name, so it learns which names always have one and how to free
// the others' places.
Error CursorBook::too_many_readers() const {
  std::string kept;
  for (std::size_t i = 0; i < own_readers.size(); ++i) {
    if (i > 0) kept += i + 1 == own_readers.size() ? " and " : ", ";
    kept += fmt::format("\"{}\"", own_readers[i]);
  }
  return Error("too_many_consumers",
               fmt::format("this inbox already keeps the places of {} readers besides those of {}, which always "
                           "keep theirs, and up to {} conversations marked read ahead of a place; read under a name "
                           "that has a place (`--consumer <name>`, or none for \"default\"), or stop the daemon "
                           "(`tosk shutdown`) and remove {}: every reader then starts again from the first message",
                           limits_.readers, kept, limits_.marks, (dir_ / cursors_file_name).string()));
}

CursorBook::CursorBook(std::filesystem::path dir, CursorMap cursors, CursorLimits limits)
    : dir_(std::move(dir)), limits_(limits), cursors_(std::move(cursors)) {
  std::erase_if(cursors_, [](const auto& entry) {
    if (!is_mark(entry.first)) return !check_reader_name(entry.first);
    const auto parts = split_mark(entry.first);
    return !parts || !check_reader_name(parts->first) || parts->second.empty() ||
           parts->second.size() > max_marked_convo_key;
  });
  // Marks an older daemon kept after the cursor passed them.
  std::erase_if(cursors_, [this](const auto& entry) {
    const auto parts = split_mark(entry.first);
    if (!parts) return false;
    const auto cursor = cursors_.find(std::string(parts->first));
    return cursor != cursors_.end() && entry.second <= cursor->second;
  });
}

std::uint64_t CursorBook::get(std::string_view reader) const {
  std::lock_guard lock(mu_);
  auto it = cursors_.find(std::string(reader));
  return it == cursors_.end() ? 0 : it->second;
}

std::size_t CursorBook::readers_locked() const {
  return static_cast<std::size_t>(std::count_if(cursors_.begin(), cursors_.end(), [](const auto& e) {
    return !is_mark(e.first) && !own_reader(e.first);
  }));
}

std::size_t CursorBook::marks_locked(bool own) const {
  return static_cast<std::size_t>(std::count_if(cursors_.begin(), cursors_.end(), [own](const auto& e) {
    const auto parts = split_mark(e.first);
    return parts && own_reader(parts->first) == own;
  }));
}

void CursorBook::move_locked(std::string_view reader, std::uint64_t seq) {
  cursors_[std::string(reader)] = seq;
  const std::string prefix = marks_prefix(reader);
  for (auto it = cursors_.lower_bound(prefix); it != cursors_.end() && it->first.starts_with(prefix);) {
    it = it->second <= seq ? cursors_.erase(it) : std::next(it);
  }
  ++version_;
}

Status CursorBook::ack(std::string_view reader, std::uint64_t seq) {
  if (auto ok = check_reader_name(reader); !ok) return ok;
  {
    std::lock_guard lock(mu_);
    const auto it = cursors_.find(std::string(reader));
    const std::uint64_t cursor = it == cursors_.end() ? 0 : it->second;
    // Nothing moves: no entry, not even for a new reader.
    if (seq <= cursor) return {};
    if (it == cursors_.end() && !own_reader(reader) && readers_locked() >= limits_.readers) {
      return std::unexpected(too_many_readers());
    }
    move_locked(reader, seq);
  }
  persist();
  return {};
}

ConvoMarks CursorBook::marks(std::string_view reader) const {
  const std::string prefix = marks_prefix(reader);
  ConvoMarks out;
  std::lock_guard lock(mu_);
  for (auto it = cursors_.lower_bound(prefix); it != cursors_.end() && it->first.starts_with(prefix); ++it) {
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

Status CursorBook::mark(std::string_view reader, std::string_view convo, std::uint64_t seq, std::uint64_t cursor) {
  if (auto ok = check_reader_name(reader); !ok) return ok;
  if (convo.empty() || convo.size() > max_marked_convo_key) {
    return tosk_protocol::fail("bad_arg", fmt::format("a conversation to mark is named in 1 to {} bytes",
                                                      max_marked_convo_key));
  }
  const std::string key = marks_prefix(reader) + std::string(convo);
  {
    std::lock_guard lock(mu_);
    const auto reader_at = cursors_.find(std::string(reader));
    const std::uint64_t was = reader_at == cursors_.end() ? 0 : reader_at->second;
    const std::uint64_t moved = std::max(was, cursor);
    const auto mark_at = cursors_.find(key);
    const std::uint64_t marked = mark_at == cursors_.end() ? 0 : mark_at->second;
    // Kept only past the cursor; one the cursor passes goes with the move.
    const bool new_mark = seq > moved && mark_at == cursors_.end();
    if (moved > was && reader_at == cursors_.end() && !own_reader(reader) && readers_locked() >= limits_.readers) {
      return std::unexpected(too_many_readers());
    }
    const bool own = own_reader(reader);
    const std::size_t mark_limit = own ? limits_.own_marks : limits_.marks;
    if (new_mark && marks_locked(own) >= mark_limit) {
      return tosk_protocol::fail(
          "too_many_marks",
          fmt::format("this inbox already keeps {} conversations marked read ahead of their readers' places; read "
                      "in order (`tosk wait --ack`) so the places pass them",
                      mark_limit));
    }
    if (seq > marked && seq > moved) {
      cursors_[key] = seq;
      ++version_;
    }
    if (moved > was) move_locked(reader, moved);
  }
  persist();
  return {};
}

void CursorBook::drop_marks_unless(const std::function<bool(std::string_view convo)>& held) {
  std::lock_guard lock(mu_);
  const auto erased = std::erase_if(cursors_, [&](const auto& entry) {
    const auto parts = split_mark(entry.first);
    return parts && !held(parts->second);
  });
  if (erased > 0) ++version_;
}

void CursorBook::persist() {
  std::lock_guard writing(write_mu_);
  CursorMap copy;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    // A racing ack already wrote a map that holds this one's move.
    if (version_ == written_) return;
    copy = cursors_;
    version = version_;
  }
  if (auto st = write_cursors(dir_, copy); !st) {
    tosk_protocol::log::warn("failed to persist inbox cursors; acks may replay",
                             {{"error", st.error().message()}});
    return;
  }
  written_ = version;
}

}  // namespace tosk_daemon::inbox
