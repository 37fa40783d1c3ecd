/*
 * Decides what to say about unopened mail. For each nick it names up to named_per_nick envelopes,
 * and beyond that it says once that more waits. Otherwise it reports the running count only at
 * powers of two.
 */
#include "tosk_daemon/state/unopened_mail.h"

#include <algorithm>
#include <bit>

namespace tosk_daemon::state {

UnopenedMail::Step UnopenedMail::note(std::string_view nick, std::string_view envelope, bool contact) {
  std::lock_guard lock(mu_);
  const std::string name(nick);
  auto it = nicks_.find(name);
  if (it != nicks_.end() && std::find(it->second.named.begin(), it->second.named.end(), envelope) !=
                                it->second.named.end()) {
    return {};
  }
  // Non-contacts get an entry only while strangers_ is below max_stranger_nicks. Past that they
  // are only counted.
  if (it == nicks_.end() && (contact || strangers_ < max_stranger_nicks)) {
    if (!contact) ++strangers_;
    it = nicks_.emplace(name, Told{}).first;
  }
  if (it != nicks_.end() && it->second.named.size() < named_per_nick) {
    it->second.named.emplace_back(envelope);
    return {Step::Kind::name, 0};
  }
  // Counted ones are not remembered: one offered again counts again.
  ++counted_;
  if (it != nicks_.end() && !it->second.more) {
    it->second.more = true;
    return {Step::Kind::more, counted_};
  }
  // With counted_ at 1, 2, 4 or 8 the count is reported; at 3, 5 or 6 nothing is.
  if (!std::has_single_bit(counted_)) return {};
  return {Step::Kind::count, counted_};
}

}  // namespace tosk_daemon::state
