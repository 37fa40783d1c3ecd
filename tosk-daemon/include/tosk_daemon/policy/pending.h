// Approval prompts that wait for a human: tokens "p1", "p2", ... (users type
// them), the list the prompt commands show, and the answers handed to whoever
// waits. Nothing is stored on disk; a daemon restart starts again at p1.
// Thread-safe. The counter and the tables never lock together, and waiters
// are woken after the tables' lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tosk_daemon/policy/notifier.h"
#include "tosk_policy/capability.h"

namespace tosk_daemon::policy::pending {

using tosk_policy::capability::Capability;

struct Prompt {
  std::string token;        // "p" and the counter, from 1
  std::string agent_label;  // the caller's label, or "caller"
  std::string summary;      // what would run: command, target, path
  Capability capability;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

struct Tables {
  std::unordered_map<std::string, Prompt> pending;
  std::unordered_map<std::string, bool> decided;  // true approved
};

class PendingApprovals {
 public:
  // The tables under their lock, for the side that waits for an answer. Hold
  // it briefly; never across a wait.
  class Guard {
   public:
    Tables& tables() { return tables_; }
    // Removes and returns the answer for `token`, if one arrived.
    std::optional<bool> take_decision(std::string_view token);
    // Removes a prompt nobody answered in time, so a late answer finds
    // nothing; true when it was still pending.
    bool withdraw(std::string_view token);

   private:
    friend class PendingApprovals;
    Guard(std::mutex& mu, Tables& t) : lock_(mu), tables_(t) {}
    std::unique_lock<std::mutex> lock_;
    Tables& tables_;
  };

  // Mints the next token and stores the prompt as pending.
  Prompt open(std::string agent_label, std::string summary, Capability cap);

  // Copies of every pending prompt, in no defined order.
  std::vector<Prompt> list() const;

  // Records a human's answer. False, changing nothing and waking nobody,
  // when the token is unknown, already answered or withdrawn.
  bool decide(std::string_view token, bool approve);

  Guard lock() { return Guard(tables_mu_, tables_); }
  Notifier& notifier() { return notifier_; }

 private:
  Notifier notifier_;
  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex tables_mu_;
  Tables tables_;
};

}  // namespace tosk_daemon::policy::pending
