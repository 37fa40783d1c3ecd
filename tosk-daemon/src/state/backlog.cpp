/*
 * Keeps, for each conversation key, a queue of at most per_convo_limit of the newest records, and
 * hands them out as vectors.
 */
#include "tosk_daemon/state/backlog.h"

#include <iterator>

namespace tosk_daemon::state::backlog {

void Backlog::push(const std::string& key, const EventRecord& record) {
  map_.update(key, [&](std::deque<EventRecord>& q) {
    while (q.size() >= per_convo_limit) q.pop_front();
    q.push_back(record);
  });
}

std::vector<EventRecord> Backlog::for_key(const std::string& key) const {
  auto q = map_.get(key);
  if (!q) return {};
  return {std::make_move_iterator(q->begin()), std::make_move_iterator(q->end())};
}

std::map<std::string, std::vector<EventRecord>> Backlog::snapshot() const {
  std::map<std::string, std::vector<EventRecord>> out;
  for (auto& [key, q] : map_.snapshot()) {
    out.emplace(key, std::vector<EventRecord>(std::make_move_iterator(q.begin()),
                                              std::make_move_iterator(q.end())));
  }
  return out;
}

}  // namespace tosk_daemon::state::backlog
