#include "tosk_daemon/inbox/cursor_book.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "tosk_config/files.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::inbox {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::Error;
using tosk_protocol::Status;

// Far above any real map (a few bytes per reader).
constexpr std::uint64_t cursors_file_limit = 1 << 20;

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
  auto read = tosk_config::storage::read_file_checked(dir / cursors_file_name, cursors_file_limit);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return CursorMap{};
  auto map = tosk_protocol::decode<CursorMap>(**read);
  if (!map) return CursorMap{};
  return std::move(*map);
}

Status write_cursors(const std::filesystem::path& dir, const CursorMap& cursors) {
  const Bytes bytes = tosk_protocol::encode(cursors);
  const std::filesystem::path target = dir / cursors_file_name;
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

std::uint64_t CursorBook::get(std::string_view reader) const {
  std::lock_guard lock(mu_);
  auto it = cursors_.find(std::string(reader));
  return it == cursors_.end() ? 0 : it->second;
}

void CursorBook::ack(std::string_view reader, std::uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    auto& cursor = cursors_.try_emplace(std::string(reader), 0).first->second;
    if (seq <= cursor) return;
    cursor = seq;
    ++version_;
  }
  persist();
}

namespace {

std::string marks_prefix(std::string_view reader) {
  std::string out = "\x1f";
  out += reader;
  out += '\x1f';
  return out;
}

}  // namespace

ConvoMarks CursorBook::marks(std::string_view reader) const {
  const std::string prefix = marks_prefix(reader);
  ConvoMarks out;
  std::lock_guard lock(mu_);
  for (auto it = cursors_.lower_bound(prefix); it != cursors_.end() && it->first.starts_with(prefix); ++it) {
    out.emplace(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

void CursorBook::mark(std::string_view reader, std::string_view convo, std::uint64_t seq) {
  ack(marks_prefix(reader) + std::string(convo), seq);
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
