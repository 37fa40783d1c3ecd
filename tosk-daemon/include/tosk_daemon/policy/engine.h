// The consent policy at run time: the rule set loaded once at daemon start,
// one rate window per agent label and capability, and the refusals a denied
// or rate-limited caller receives. Thread-safe: any number of connection tasks
// call peek and check at once. Neither blocks beyond a shard lock; check
// decides and counts under one lock, so racing callers never exceed a rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tosk_daemon/caller.h"
#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/policy/rate.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_policy/decide.h"
#include "tosk_policy/policy.h"

namespace tosk_daemon::policy {

using tosk_policy::capability::Capability;
using tosk_policy::decide::Decision;

class PolicyEngine {
 public:
  // The source text of the built-in policy, shown in refusals.
  static constexpr std::string_view builtin_source = "built-in defaults";

  // Reads the policy file once (there is no reload). A missing file gives
  // the built-in policy silently; an unreadable or malformed one is logged at
  // error level and gives the built-in policy too; members the format does
  // not know are logged at warn level and kept for refusals. Never fails.
  static PolicyEngine load(const std::filesystem::path& policy_file);

  // An engine over a given set; `source` names it in refusals, with the
  // members of its file that the format does not know.
  PolicyEngine(tosk_policy::policy::PolicySet set, std::string source,
               std::vector<std::string> unknown_members = {});

  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // The decision for one use of `cap` now, counting nothing. A trusted caller
  // (an approved re-dispatch) is allowed before any rule is read.
  Decision peek(const caller::CallerCtx& caller, Capability cap, std::uint64_t now_ms) const;

  // As peek, and counts the use in the caller's window when the answer is
  // Allow and a rate rule applies. Refusals, confirmations and trusted
  // callers count nothing.
  Decision check(const caller::CallerCtx& caller, Capability cap, std::uint64_t now_ms);

  // "policy_denied" for Deny, "policy_rate_limited" for RateLimited; none for
  // Allow and Confirm. A denial by a policy file also names the members the
  // file holds that the format does not know, says that the file is read at
  // start, and tells the user how to restart the daemon: with `kill` and the
  // daemon's pid when the same file refuses `tosk shutdown` too.
  std::optional<cmd::CmdErr> refusal(const caller::CallerCtx& caller, const Decision& d) const;

  const tosk_policy::policy::PolicySet& policy() const { return policy_; }
  // The policy file's path as displayed, or "built-in defaults".
  const std::string& source() const { return source_; }
  // The caller's current window for `cap`, if one was ever opened.
  std::optional<rate::Window> window(const caller::CallerCtx& caller, Capability cap) const;
  // The members of the policy file that the format does not know.
  const std::vector<std::string>& unknown_members() const { return unknown_members_; }
  // "{file} has members the policy format does not know, which count for
  // nothing: {members}"; none when it has none.
  std::optional<std::string> notice() const;

 private:
  // What follows a file's denial: the unknown members and how to get out.
  std::string way_out(const caller::CallerCtx& caller) const;

  const tosk_policy::policy::PolicySet policy_;
  // Fixed at load, so they need no lock.
  const std::string source_;
  const std::vector<std::string> unknown_members_;
  rt::ShardedMap<rate::WindowKey, rate::Window, rate::WindowKeyHash> windows_;
};

}  // namespace tosk_daemon::policy
