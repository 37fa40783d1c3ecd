/*
 * Small pieces the inbox store shares: hashing record ids by their bytes, vetting partition names
 * used as folder names, and the error and warning texts it reports.
 */
#include "tosk_daemon/inbox/inbox_store.h"

#include <fmt/format.h>

#include <cstring>

#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::inbox::store_detail {

std::size_t IdHash::operator()(const RecordId& id) const noexcept {
  // Views the id's bytes as characters, so equal bytes always give equal hashes.
  return std::hash<std::string_view>{}(tosk_protocol::as_chars(id));
}

tosk_protocol::Status check_partition_name(std::string_view name) {
  // Empty, "." and "..", a slash or a NUL byte would make the name more or other than one folder
  // under the inbox.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return tosk_protocol::fail("bad_arg", "inbox partition name must be one plain folder name");
  }
  return {};
}

tosk_protocol::Error unknown_convo(std::string_view key) {
  return tosk_protocol::Error("unknown_convo",
                              fmt::format("this inbox holds no conversation {}: nothing to mark read",
                                          tosk_protocol::escape_display(key)));
}

void warn_torn_tail(const std::filesystem::path& dir, std::uint64_t bytes) {
  tosk_protocol::log::warn("inbox log had a torn tail; truncated to the last valid record",
                           {{"bytes", bytes}, {"dir", dir.string()}});
}

}  // namespace tosk_daemon::inbox::store_detail
