// Approval prompts that wait for a human: tokens "p1", "p2", ... (users type
// them), the list the prompt commands show, and the answers handed to whoever
// waits. Nothing is stored on disk; a daemon restart starts again at p1.
// Prompts are capped per agent label and in total: each holds a waiting task
// and reaches every attached client, and a human answers them one by one.
// Thread-safe. Tokens are minted under the tables' lock, so their order is
// the prompts' age; a decision wakes only its own waiter, after the lock is
// released.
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
#include "tosk_protocol/records_policy.h"

namespace tosk_daemon::policy::pending {

using tosk_policy::capability::Capability;

struct Prompt {
  std::string token;        // "p" and the counter, from 1
  std::string agent_label;  // the caller's label, or "caller"
  std::string summary;      // what would run: command, target, path
  Capability capability;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

inline constexpr std::size_t max_pending_per_label = 8;
inline constexpr std::size_t max_pending_total = 64;

struct Tables {
  std::unordered_map<std::string, Prompt> pending;
  std::unordered_map<std::string, bool> decided;  // true approved
  std::unordered_map<std::string, std::size_t> per_label;  // pending prompts by agent label

  // Removes a pending prompt; true when it was there.
  bool erase_pending(const std::string& token);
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

  // Mints the next token and stores the prompt as pending. None, storing
  // nothing, when the label already has max_pending_per_label prompts or
  // max_pending_total are pending.
  std::optional<Prompt> open(std::string agent_label, std::string summary, Capability cap);

  // Copies of every pending prompt, oldest first.
  std::vector<Prompt> list() const;

  // Records a human's answer and wakes the task that waits for it. False,
  // changing nothing and waking nobody, when the token is unknown, already
  // answered or withdrawn.
  bool decide(std::string_view token, bool approve);

  Guard lock() { return Guard(tables_mu_, tables_); }
  Notifier& notifier() { return notifier_; }

 private:
  Notifier notifier_;
  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex tables_mu_;
  Tables tables_;
};

// What the `policy_pending` answer lists: the prompts (oldest first) while
// their texts fit in `budget` bytes, so the answer always fits in a frame;
// when some did not fit, a last entry {"…", "tosk", "", "N more pending"}
// says how many more wait.
inline constexpr std::size_t listing_budget = 256 * 1024;
std::vector<tosk_protocol::PolicyPrompt> listing(std::vector<Prompt> oldest_first,
                                                 std::size_t budget = listing_budget);

}  // namespace tosk_daemon::policy::pending
