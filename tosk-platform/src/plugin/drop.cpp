// Writing and removing one drop's files, keeping what the user changed.
//
// ".tosk-written" in the destination lists "<blake3 hex> <name>" for every
// file this program wrote there. A file that matches neither its record nor
// this release's bytes was edited (or planted) by someone else: it is kept
// under a free ".bak" name before ours takes its place or the event files go.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "tosk_config/files.h"
#include "tosk_platform/plugin.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_platform::plugin {

namespace {

namespace storage = tosk_config::storage;
using tosk_protocol::Error;

constexpr std::string_view record_name = ".tosk-written";
// Files are the user's to read and share, as any file they create.
constexpr unsigned file_mode = 0666;

std::string digest_of(std::string_view bytes) {
  return tosk_protocol::hex::encode(tosk_protocol::crypto::Blake3().update(bytes).finalize());
}

// Name -> digest of what was written last.
using Record = std::map<std::string, std::string, std::less<>>;

Record read_record(const fs::path& dest) {
  Record out;
  auto bytes = storage::read_file(dest / record_name);
  if (!bytes) return out;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const auto sp = line.find(' ');
    if (sp != 64 || line.size() <= sp + 1) continue;  // not ours: ignored
    out.insert_or_assign(std::string(line.substr(sp + 1)), std::string(line.substr(0, sp)));
  }
  return out;
}

std::string record_text(const Record& r) {
  std::string out;
  for (const auto& [name, digest] : r) out += fmt::format("{} {}\n", digest, name);
  return out;
}

// One error shape for every failed step: "<what> <path>" over the OS error.
std::unexpected<Error> failed(std::string_view what, const fs::path& p, Error inner) {
  return std::unexpected(Error(inner.code(), inner.innermost()).context(fmt::format("{} {}", what, p.string())));
}
std::unexpected<Error> failed_os(std::string_view what, const fs::path& p, int err) {
  return failed(what, p, storage::os_error(err));
}

enum class Found { missing, ours_now, ours_before, foreign };

// What sits at `target`, judged without following a symlink there.
Found judge(const fs::path& target, std::string_view now, const Record& record, const std::string& name) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? Found::missing : Found::foreign;
  // Ours are a few KiB: anything far larger is not worth reading to know.
  if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return Found::foreign;
  auto bytes = storage::read_file(target);
  if (!bytes) return Found::foreign;
  const std::string_view have(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (have == now) return Found::ours_now;
  const auto it = record.find(name);
  if (it != record.end() && it->second == digest_of(have)) return Found::ours_before;
  return Found::foreign;
}

Status keep_aside(const fs::path& target, std::string_view what) {
  auto moved = storage::move_aside(target, ".bak");
  if (!moved) return failed(what, target, std::move(moved.error()));
  return {};
}

Status write_one(const fs::path& dest, const File& f, Record& record) {
  const fs::path target = dest / f.name;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failed_os("create", parent, ec.value());
  const std::string name(f.name);
  switch (judge(target, *f.content, record, name)) {
    case Found::ours_now:
      break;
    case Found::foreign:
      if (auto kept = keep_aside(target, "write"); !kept) return kept;
      [[fallthrough]];
    case Found::missing:
    case Found::ours_before:
      if (auto ok = storage::replace_file(target, tosk_protocol::as_bytes(*f.content), file_mode,
                                          storage::ModeRule::umask);
          !ok) {
        return failed("write", target, std::move(ok.error()));
      }
      break;
  }
  record.insert_or_assign(name, digest_of(*f.content));
  return {};
}

Status remove_one(const fs::path& dest, const File& f, Record& record) {
  const fs::path target = dest / f.name;
  const std::string name(f.name);
  switch (judge(target, *f.content, record, name)) {
    case Found::missing:
      break;
    case Found::ours_now:
    case Found::ours_before:
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) return failed_os("remove", target, errno);
      break;
    case Found::foreign:
      // Renamed, not deleted: the host stops loading it and the text stays.
      if (auto kept = keep_aside(target, "remove"); !kept) return kept;
      break;
  }
  record.erase(name);
  // Only an emptied folder goes; any failure leaves it.
  if (target.parent_path() != dest) (void)::rmdir(target.parent_path().c_str());
  return {};
}

Status save_record(const fs::path& dest, const Record& before, const Record& after) {
  if (before == after) return {};
  const fs::path path = dest / record_name;
  if (after.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed_os("remove", path, errno);
    return {};
  }
  const std::string text = record_text(after);
  if (auto ok = storage::replace_file(path, tosk_protocol::as_bytes(text), file_mode, storage::ModeRule::umask); !ok) {
    return failed("write", path, std::move(ok.error()));
  }
  return {};
}

Status remove_event_files(const Drop& d, const fs::path& dest, Record& record) {
  for (const auto& f : d.event_files) {
    if (auto ok = remove_one(dest, f, record); !ok) return ok;
  }
  return {};
}

}  // namespace

Status Drop::uninstall(const Env& e) const {
  auto dest = this->dest(e);
  if (!dest) return std::unexpected(std::move(dest.error()));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*dest, ec))) return {};
  const Record before = read_record(*dest);
  Record record = before;
  auto removed = remove_event_files(*this, *dest, record);
  if (auto saved = save_record(*dest, before, record); !saved && removed) removed = std::move(saved);
  if (!removed) return removed;
  // A folder holding only what we removed goes; one the user added to stays.
  if (files.empty()) (void)::rmdir(dest->c_str());
  return {};
}

Result<fs::path> Drop::install(bool agent_events, const Env& e) const {
  auto dest = this->dest(e);
  if (!dest) return std::unexpected(std::move(dest.error()));
  if (!agent_events && files.empty()) {
    if (auto ok = uninstall(e); !ok) return std::unexpected(std::move(ok.error()));
    return dest;
  }
  const Record before = read_record(*dest);
  Record record = before;
  Status done{};
  for (const auto& f : files) {
    if (done) done = write_one(*dest, f, record);
  }
  for (const auto& f : event_files) {
    if (!done) break;
    done = agent_events ? write_one(*dest, f, record) : remove_one(*dest, f, record);
  }
  // What was written before a failure stays recorded.
  auto saved = save_record(*dest, before, record);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return dest;
}

}  // namespace tosk_platform::plugin
