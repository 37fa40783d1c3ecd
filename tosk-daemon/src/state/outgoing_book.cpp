/*
 * Tracks outgoing direct messages while they are live, in a map ordered by nick then timestamp and
 * guarded by one mutex. Acknowledgements are matched either by a tunnel key with the message's
 * timestamp as id, or by a sent sealed copy's device and nonce-derived id. An unacknowledged
 * message that is erased after something was sent is kept in a bounded queue, so a late
 * acknowledgement still matches it once. notify and notify_all set event bits on messages at one
 * stage and wake them after the lock is released. EndReporter sums the parts reported for a batch
 * and calls on_done when the last expected part arrives.
 */
#include "tosk_daemon/state/outgoing_book.h"

#include <algorithm>

namespace tosk_daemon::state {

// Reads the first eight nonce bytes little-endian: the loop ends on byte 0, so it lands in the
// lowest bits. Nonce bytes 01 02 00 00 00 00 00 00 give 0x0201, that is 513.
std::uint64_t nonce_id(const tosk_protocol::SealedDm& sealed) {
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | sealed.nonce[static_cast<std::size_t>(i)];
  return id;
}

OutgoingDm::OutgoingDm(rt::Executor ex, std::string n, std::string t, tosk_protocol::TimestampMs at)
    : nick(std::move(n)), text(std::move(t)), ts(at), wake(std::make_shared<rt::Wake>(std::move(ex))) {}

// left counts parts still to come; owed records that at least one message was told of, so a total
// is due.
void EndReporter::expect_one() {
  std::lock_guard lock(mu);
  ++left;
  ++owed;
}

// Parts are summed under the lock; on_done runs after it is released. Two expect_one calls set
// left to 2: the first add drops it to 1 and returns, the second drops it to 0 and reports the
// total.
void EndReporter::add(const EndReport& part) {
  std::optional<EndReport> all;
  {
    std::lock_guard lock(mu);
    total.count += part.count;
    total.once += part.once;
    total.held += part.held;
    total.unsealed += part.unsealed;
    // A rejection in any part marks the whole total as rejected.
    total.grant_rejected = total.grant_rejected || part.grant_rejected;
    // With nothing expected the part is summed but no report follows.
    if (left == 0 || --left > 0) return;
    if (owed > 0) all = total;
  }
  if (on_done) on_done(all);
}

namespace {

bool holds_key(const std::vector<tosk_protocol::PeerKey>& keys, const tosk_protocol::PeerKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Returns false when a message with the same nick and timestamp is already live; the existing one
// is kept.
bool OutgoingBook::add(std::shared_ptr<OutgoingDm> m) {
  std::lock_guard lock(mu_);
  Key key{m->nick, m->ts};
  return live_.emplace(std::move(key), std::move(m)).second;
}

void OutgoingBook::erase(OutgoingDm& m) {
  std::shared_ptr<EndReporter> owed;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(Key{m.nick, m.ts});
    // Another message stored under the same key is not this one and stays.
    if (it == live_.end() || it->second.get() != &m) return;
    // Taken under the lock, so only one of erase and take_events can hand the reporter on.
    owed = std::exchange(m.fields.reporter, nullptr);
    remember_locked(m);
    live_.erase(it);
  }
  // A report waits for every message it was told of: this one says nothing.
  if (owed) owed->add(EndReport{});
}

// Kept only if unacknowledged and something could still be acknowledged: a sent copy or a tunnel
// key. The queue holds at most remembered_finished entries, dropping the oldest first.
void OutgoingBook::remember_locked(const OutgoingDm& m) {
  const OutgoingFields& f = m.fields;
  if (!f.acknowledged) {
    Finished gone{m.nick, m.ts, {}, f.tunnel_keys};
    for (const auto& c : f.copies) {
      if (c.sent) gone.relayed.emplace_back(c.device, nonce_id(c.sealed));
    }
    if (!gone.relayed.empty() || !gone.tunnel_keys.empty()) {
      if (finished_.size() >= remembered_finished) finished_.pop_front();
      finished_.push_back(std::move(gone));
    }
  }
}

std::shared_ptr<OutgoingDm> OutgoingBook::find(const std::string& nick, tosk_protocol::TimestampMs ts) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(Key{nick, ts});
  return it == live_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<OutgoingDm>> OutgoingBook::of_nick(const std::string& nick) const {
  std::vector<std::shared_ptr<OutgoingDm>> out;
  std::lock_guard lock(mu_);
  // Entries of one nick sit next to each other in the ordered map; the walk stops at the first
  // other nick.
  for (auto it = live_.lower_bound(Key{nick, 0}); it != live_.end() && it->first.first == nick; ++it) {
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::shared_ptr<OutgoingDm>> OutgoingBook::all() const {
  std::vector<std::shared_ptr<OutgoingDm>> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, m] : live_) out.push_back(m);
  return out;
}

// Sorted and without repeats, since the map orders by nick first and equal nicks are adjacent.
std::vector<std::string> OutgoingBook::nicks() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, m] : live_) {
    if (out.empty() || out.back() != key.first) out.push_back(key.first);
  }
  return out;
}

std::size_t OutgoingBook::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::optional<Acknowledged> OutgoingBook::acknowledge(const std::string& nick, const tosk_protocol::PeerKey& key,
                                                      std::uint64_t id) {
  std::shared_ptr<OutgoingDm> hit;
  Acknowledged out;
  {
    std::lock_guard lock(mu_);
    // The first live message of the nick that matches takes the acknowledgement; later ones are
    // not looked at.
    for (auto it = live_.lower_bound(Key{nick, 0}); it != live_.end() && it->first.first == nick; ++it) {
      OutgoingDm& m = *it->second;
      OutgoingFields& f = m.fields;
      // A tunnel acknowledgement carries the message's timestamp as its id.
      const bool by_tunnel = id == m.ts && holds_key(f.tunnel_keys, key);
      const auto copy = std::find_if(f.copies.begin(), f.copies.end(), [&](const SealedCopy& c) {
        // A copy acknowledgement needs the copy sent to that device, with either the timestamp or
        // that copy's nonce id.
        return c.sent && c.device == key && (id == m.ts || id == nonce_id(c.sealed));
      });
      const bool by_copy = copy != f.copies.end();
      if (!by_tunnel && !by_copy) continue;
      out.ts = m.ts;
      out.first = !f.acknowledged;
      f.acknowledged = true;
      // Only the first acknowledgement of a tunnel-stage message with an open answer closes it and
      // marks delivery told.
      if (out.first && f.answer_open && f.stage == OutgoingStage::tunnel) {
        f.answer_open = false;
        f.delivered_told = true;
        out.answered = true;
      }
      hit = it->second;
      break;
    }
    // No live message matched: the remembered finished messages are tried with the same rules.
    if (!hit) {
      for (auto it = finished_.begin(); it != finished_.end(); ++it) {
        if (it->nick != nick) continue;
        const bool by_tunnel = id == it->ts && holds_key(it->tunnel_keys, key);
        const bool by_copy = std::any_of(it->relayed.begin(), it->relayed.end(), [&](const auto& r) {
          return r.first == key && (id == it->ts || id == r.second);
        });
        if (!by_tunnel && !by_copy) continue;
        out.ts = it->ts;
        out.first = true;
        // Published once: a second acknowledgement of it says nothing new.
        finished_.erase(it);
        return out;
      }
      return std::nullopt;
    }
  }
  // Run outside the lock so the woken message can take it again.
  hit->acked.trigger();
  hit->wake->notify();
  return out;
}

std::vector<std::shared_ptr<OutgoingDm>> OutgoingBook::notify(const std::string& nick, OutgoingEvent event,
                                                              OutgoingStage stage,
                                                              std::shared_ptr<EndReporter> reporter) {
  std::vector<std::shared_ptr<OutgoingDm>> out;
  {
    std::lock_guard lock(mu_);
    for (auto it = live_.lower_bound(Key{nick, 0}); it != live_.end() && it->first.first == nick; ++it) {
      OutgoingFields& f = it->second->fields;
      // Only messages at the given stage get the event; the bits are OR'd, so events pile up until
      // take_events clears them.
      if (f.stage != stage) continue;
      f.events |= static_cast<std::uint8_t>(event);
      // The first report told of it says what became of it (an attempt's
      // give-up, then its dial's close): a later one finds it taken.
      if (reporter && !f.reporter) {
        reporter->expect_one();
        f.reporter = reporter;
      }
      out.push_back(it->second);
    }
  }
  // Woken after the lock is released, so a woken message can read the book at once.
  for (const auto& m : out) m->wake->notify();
  return out;
}

std::vector<std::shared_ptr<OutgoingDm>> OutgoingBook::notify_all(OutgoingEvent event, OutgoingStage stage) {
  std::vector<std::shared_ptr<OutgoingDm>> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, m] : live_) {
      OutgoingFields& f = m->fields;
      if (f.stage != stage) continue;
      f.events |= static_cast<std::uint8_t>(event);
      // A flush also sets a mark that flushing counts and take_events leaves in place.
      if (event == OutgoingEvent::flush) f.flushing = true;
      out.push_back(m);
    }
  }
  for (const auto& m : out) m->wake->notify();
  return out;
}

// Clears the events and detaches the reporter in one step; whoever takes the reporter then owes it
// a part.
std::pair<std::uint8_t, std::shared_ptr<EndReporter>> OutgoingBook::take_events(OutgoingDm& m) {
  std::lock_guard lock(mu_);
  return {std::exchange(m.fields.events, 0), std::exchange(m.fields.reporter, nullptr)};
}

std::size_t OutgoingBook::flushing() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(live_.begin(), live_.end(), [](const auto& e) { return e.second->fields.flushing; }));
}

}  // namespace tosk_daemon::state
