// The most recent chat records of each conversation, in memory only: what a
// client that attaches late reads to catch up. At most 200 records per
// conversation key, oldest first; no limit on the number of keys. Emptied on
// sign-in and sign-out.
//
// Thread-safe: a sharded map, one shard's lock held per operation; `snapshot`
// copies key by key, so it is not one atomic picture across conversations.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_protocol/event_record.h"

namespace tosk_daemon::state::backlog {

using tosk_protocol::EventRecord;

inline constexpr std::size_t per_convo_limit = 200;

class Backlog {
 public:
  // Appends a copy of the record under `key`, dropping the oldest record
  // first when the key already holds the limit.
  void push(const std::string& key, const EventRecord& record);

  // Copies of the key's records, oldest first; empty for an unknown key.
  std::vector<EventRecord> for_key(const std::string& key) const;
  // Every key present with its `for_key` copy.
  std::map<std::string, std::vector<EventRecord>> snapshot() const;

  // Forgets one key's records; an unknown key is fine.
  void clear(const std::string& key) { map_.erase(key); }
  // Forgets everything (sign-in, sign-out).
  void clear_all() { map_.clear(); }

 private:
  rt::ShardedMap<std::string, std::deque<EventRecord>> map_;
};

}  // namespace tosk_daemon::state::backlog
