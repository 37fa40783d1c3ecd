/*
 * Tracks approval prompts that agents wait on. open adds a prompt under a fresh token and list
 * returns the open prompts oldest first. decide moves a token from pending to decided and then
 * wakes the notifier under that token. A Guard lets the waiter take the decision or withdraw its
 * prompt. per_label counts open prompts per agent label, so open can cap each label as well as the
 * total, and listing packs prompts into a byte budget.
 */
#include "tosk_daemon/policy/pending.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tosk_daemon::policy::pending {

namespace {

// Reads the digits after a token's leading 'p'; a token of one character, or one without digits
// there, gives 0. For example, "p12" gives 12.
std::uint64_t number_of(std::string_view token) {
  std::uint64_t n = 0;
  if (token.size() > 1) std::from_chars(token.data() + 1, token.data() + token.size(), n);
  return n;
}

}  // namespace

bool Tables::erase_pending(const std::string& token) {
  auto it = pending.find(token);
  if (it == pending.end()) return false;
  auto count = per_label.find(it->second.agent_label);
  // A label's counter is removed at zero, so per_label holds only labels with open prompts.
  if (count != per_label.end() && --count->second == 0) per_label.erase(count);
  pending.erase(it);
  return true;
}

std::optional<bool> PendingApprovals::Guard::take_decision(std::string_view token) {
  auto it = tables_.decided.find(std::string(token));
  if (it == tables_.decided.end()) return std::nullopt;
  const bool approved = it->second;
  tables_.decided.erase(it);
  return approved;
}

bool PendingApprovals::Guard::withdraw(std::string_view token) {
  return tables_.erase_pending(std::string(token));
}

std::optional<Prompt> PendingApprovals::open(std::string agent_label, std::string summary,
                                             Capability cap) {
  std::lock_guard lock(tables_mu_);
  if (tables_.pending.size() >= max_pending_total) return std::nullopt;
  // operator[] creates a zero count for a label with no prompts open.
  auto& count = tables_.per_label[agent_label];
  if (count >= max_pending_per_label) return std::nullopt;
  ++count;
  // Minted under the lock too, so tokens follow the order of the table.
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  Prompt prompt{"p" + std::to_string(n), std::move(agent_label), std::move(summary), cap};
  tables_.pending.insert_or_assign(prompt.token, prompt);
  return prompt;
}

std::vector<Prompt> PendingApprovals::list() const {
  std::vector<Prompt> out;
  {
    std::lock_guard lock(tables_mu_);
    out.reserve(tables_.pending.size());
    for (const auto& [token, prompt] : tables_.pending) out.push_back(prompt);
  }
  // Sorts by the token's number rather than its text, so p10 comes after p9.
  std::ranges::sort(out, {}, [](const Prompt& p) { return number_of(p.token); });
  return out;
}

bool PendingApprovals::decide(std::string_view token, bool approve) {
  {
    std::lock_guard lock(tables_mu_);
    // Only a pending token can be decided; a second decide, or one after withdraw, returns false.
    if (!tables_.erase_pending(std::string(token))) return false;
    tables_.decided.insert_or_assign(std::string(token), approve);
  }
  // The notifier runs after the lock is released, so its callbacks run outside tables_mu_.
  notifier_.notify(token);
  return true;
}

std::vector<tosk_protocol::PolicyPrompt> listing(std::vector<Prompt> oldest_first, std::size_t budget) {
  // Per entry: four length prefixes and the list's own bookkeeping, rounded up.
  constexpr std::size_t per_entry = 32;
  std::vector<tosk_protocol::PolicyPrompt> out;
  std::size_t used = 0;
  for (auto& p : oldest_first) {
    const auto cap = tosk_policy::capability::name(p.capability);
    const std::size_t size = per_entry + p.token.size() + p.agent_label.size() + cap.size() + p.summary.size();
    // Once one prompt does not fit, the rest become one trailing entry with their count: with 5
    // prompts of which 3 fit, the result is 3 entries plus "2 more pending". That entry is not
    // charged to the budget.
    if (used + size > budget) {
      const std::size_t more = oldest_first.size() - out.size();
      out.push_back({"…", "tosk", "", fmt::format("{} more pending", more)});
      break;
    }
    used += size;
    out.push_back({std::move(p.token), std::move(p.agent_label), std::string(cap), std::move(p.summary)});
  }
  return out;
}

}  // namespace tosk_daemon::policy::pending
