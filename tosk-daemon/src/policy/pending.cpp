#include "tosk_daemon/policy/pending.h"

namespace tosk_daemon::policy::pending {

std::optional<bool> PendingApprovals::Guard::take_decision(std::string_view token) {
  auto it = tables_.decided.find(std::string(token));
  if (it == tables_.decided.end()) return std::nullopt;
  const bool approved = it->second;
  tables_.decided.erase(it);
  return approved;
}

bool PendingApprovals::Guard::withdraw(std::string_view token) {
  return tables_.pending.erase(std::string(token)) > 0;
}

Prompt PendingApprovals::open(std::string agent_label, std::string summary, Capability cap) {
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  Prompt prompt{"p" + std::to_string(n), std::move(agent_label), std::move(summary), cap};
  std::lock_guard lock(tables_mu_);
  tables_.pending.insert_or_assign(prompt.token, prompt);
  return prompt;
}

std::vector<Prompt> PendingApprovals::list() const {
  std::lock_guard lock(tables_mu_);
  std::vector<Prompt> out;
  out.reserve(tables_.pending.size());
  for (const auto& [token, prompt] : tables_.pending) out.push_back(prompt);
  return out;
}

bool PendingApprovals::decide(std::string_view token, bool approve) {
  {
    std::lock_guard lock(tables_mu_);
    if (tables_.pending.erase(std::string(token)) == 0) return false;
    tables_.decided.insert_or_assign(std::string(token), approve);
  }
  notifier_.notify_waiters();
  return true;
}

}  // namespace tosk_daemon::policy::pending
