/*
 * Maps the user's nick to an inbox folder name: no nick or an empty one gives the anonymous
 * partition, a valid nick its checked form, and anything else a bad_nick error.
 */
#include "tosk_daemon/state/inbox_partition.h"

#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

tosk_protocol::Result<std::string> partition_name(const std::optional<std::string>& nick) {
  if (!nick || nick->empty()) return std::string(anon_partition);
  auto valid = tosk_protocol::Nick::try_new(*nick);
  if (!valid) return tosk_protocol::fail("bad_nick", tosk_protocol::display(valid.error()));
  return valid->str();
}

}  // namespace tosk_daemon::state
