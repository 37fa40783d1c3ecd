/*
 * Decides whether a caller may use a capability, from a policy set read once at load and a shared
 * table of per-caller rate windows. load reads the policy file and falls back to the built-in set
 * when it is missing, unreadable or malformed, keeping any members the format does not know for
 * later notices. peek decides without counting a use, while check decides and, for a rate-limited
 * capability, records the use in the same step. refusal turns a Deny or RateLimited decision into
 * a command error that names where the policy came from. For a file policy, that error also says
 * how the user can change it.
 */
#include "tosk_daemon/policy/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tosk_daemon/policy/summary.h"
#include "tosk_policy/policy_json.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::policy {

namespace {

using tosk_policy::policy::PolicySet;

struct FileRead {
  // missing is kept apart from failed because only a failure is logged; both fall back to the
  // built-in set.
  enum class Outcome { read, missing, failed } outcome;
  std::string bytes;  // the contents, or the failure's text
};

// A hand-written rule set is a few kilobytes; a huge or sparse file at the
// path would otherwise cost start-up its size in time and memory.
constexpr std::uint64_t policy_file_limit = 1u << 20;

std::string policy_too_large(std::uint64_t size) {
  return fmt::format("file of {} bytes, above the limit of {}", size, policy_file_limit);
}

// Only a regular file is read: a FIFO or device at the path would otherwise
// hold daemon start-up forever.
FileRead read_policy_file(const std::filesystem::path& path) {
  // O_NONBLOCK stops the open from waiting on a FIFO with no writer, and O_NOCTTY stops a terminal
  // at the path from becoming the controlling terminal. Only ENOENT counts as missing; any other
  // error, such as a permission one, is a failure.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {FileRead::Outcome::missing, {}};
    return {FileRead::Outcome::failed, std::strerror(errno)};
  }
  FileRead result{FileRead::Outcome::read, {}};
  struct stat st {};
  // fstat checks the descriptor that is about to be read, not whatever the path names later.
  if (::fstat(fd, &st) != 0) {
    result = {FileRead::Outcome::failed, std::strerror(errno)};
  } else if (!S_ISREG(st.st_mode)) {
    result = {FileRead::Outcome::failed, "not a regular file"};
  } else if (static_cast<std::uint64_t>(st.st_size) > policy_file_limit) {
    result = {FileRead::Outcome::failed, policy_too_large(static_cast<std::uint64_t>(st.st_size))};
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        result.bytes.append(buf, static_cast<std::size_t>(n));
        // The stat check misses a file that grows after fstat; this check stops the buffer at most
        // one 8192-byte chunk past the limit.
        if (result.bytes.size() > policy_file_limit) {  // grew while read
          result = {FileRead::Outcome::failed, policy_too_large(result.bytes.size())};
          break;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        result = {FileRead::Outcome::failed, std::strerror(errno)};
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

// Names the caller in refusal messages; the label goes through display_label, so it is escaped and
// shortened.
std::string who(const caller::CallerCtx& c) {
  return c.agent_label ? fmt::format("agent '{}'", display_label(*c.agent_label)) : std::string("caller");
}

// Every unlabelled, untrusted caller shares one window per capability under the empty label.
rate::WindowKey key_for(const caller::CallerCtx& c, Capability cap) {
  return rate::WindowKey{c.agent_label.value_or(std::string()), cap};
}

// The view points into the caller's label, so it is valid only while c lives.
std::optional<std::string_view> label_of(const caller::CallerCtx& c) {
  if (!c.agent_label) return std::nullopt;
  return std::string_view(*c.agent_label);
}

}  // namespace

PolicyEngine PolicyEngine::load(const std::filesystem::path& policy_file) {
  const std::string shown = policy_file.string();
  FileRead file = read_policy_file(policy_file);
  switch (file.outcome) {
    case FileRead::Outcome::missing:
      // A missing file is the expected case without a policy file, so it is not logged.
      return PolicyEngine(PolicySet::builtin_default(), std::string(builtin_source));
    case FileRead::Outcome::failed:
      tosk_protocol::log::error("policy file could not be read; falling back to built-in defaults",
                                {{"fault", "config"}, {"error", file.bytes}, {"path", shown}});
      return PolicyEngine(PolicySet::builtin_default(), std::string(builtin_source));
    case FileRead::Outcome::read:
      break;
  }
  auto parsed = tosk_policy::policy::parse_policy_file(file.bytes);
  if (!parsed) {
    tosk_protocol::log::error("policy file is malformed; falling back to built-in defaults",
                              {{"fault", "config"}, {"error", parsed.error().message()}, {"path", shown}});
    return PolicyEngine(PolicySet::builtin_default(), std::string(builtin_source));
  }
  // A misspelt member grants nothing: a file of nothing else locks the user
  // out, with nothing but this line to say why.
  if (!parsed->unknown.empty()) {
    const std::string members = fmt::format("{}", fmt::join(parsed->unknown, ", "));
    tosk_protocol::log::warn("policy file has members the policy format does not know; they count for nothing",
                             {{"fault", "config"}, {"members", members}, {"path", shown}});
  }
  // The recorded source is the path's text, which refusals quote; the fallbacks record
  // builtin_source instead, and that turns off way_out.
  return PolicyEngine(std::move(parsed->set), shown, std::move(parsed->unknown));
}

PolicyEngine::PolicyEngine(PolicySet set, std::string source, std::vector<std::string> unknown_members)
    : policy_(std::move(set)), source_(std::move(source)), unknown_members_(std::move(unknown_members)) {}

std::optional<rate::Window> PolicyEngine::window(const caller::CallerCtx& caller,
                                                 Capability cap) const {
  return windows_.get(key_for(caller, cap));
}

Decision PolicyEngine::peek(const caller::CallerCtx& caller, Capability cap,
                            std::uint64_t now_ms) const {
  // Trusted callers skip the policy and every rate window.
  if (caller.is_trusted()) return tosk_policy::decide::Allow{};
  // peek never writes the window table, so it reports a decision without spending a use.
  const rate::Window w = window(caller, cap).value_or(rate::Window{});
  return tosk_policy::decide::decide(policy_, label_of(caller), cap, now_ms, w.start, w.count);
}

Decision PolicyEngine::check(const caller::CallerCtx& caller, Capability cap,
                             std::uint64_t now_ms) {
  if (caller.is_trusted()) return tosk_policy::decide::Allow{};
  // Only a capability with a rate rule for this caller's label needs counting; any other decision
  // depends on the policy alone.
  const auto rule = policy_.rules_for(label_of(caller)).rate_for(cap);
  if (!rule) return peek(caller, cap, now_ms);
  // Decided and counted under one write lock: callers racing at the limit
  // cannot each see room for the last use.
  Decision d;
  windows_.upsert(key_for(caller, cap), [&](rate::Window& w) {
    d = tosk_policy::decide::decide(policy_, label_of(caller), cap, now_ms, w.start, w.count);
    // A refusal opens no window.
    if (!std::holds_alternative<tosk_policy::decide::Allow>(d)) return w.count != 0;
    // A count of zero means there is no window yet, so counted starts one at now_ms. Otherwise
    // counted extends the window or restarts it. With window_ms 60000, start 1000 and count 2, a
    // use at now 30000 gives start 1000 and count 3, while a use at 61000 gives start 61000 and
    // count 1.
    w = rate::counted(w.count == 0 ? std::nullopt : std::optional(w), now_ms, rule->window_ms);
    return true;
  });
  return d;
}

std::optional<cmd::CmdErr> PolicyEngine::refusal(const caller::CallerCtx& caller,
                                                 const Decision& d) const {
  if (const auto* deny = std::get_if<tosk_policy::decide::Deny>(&d)) {
    std::string message = fmt::format("{} is not permitted to do this (capability {} denied by {})", who(caller),
                                      deny->capability, source_);
    // Only a file policy gets the hint on how to change it, since the built-in set has no file to
    // edit.
    if (source_ != builtin_source) message += way_out(caller);
    return cmd::CmdErr("policy_denied", std::move(message));
  }
  if (const auto* limited = std::get_if<tosk_policy::decide::RateLimited>(&d)) {
    const std::uint64_t ms = limited->retry_after_ms;
    // Rounds up to whole seconds so the hint never says to retry too soon: 1500 ms gives 2s, 2000
    // ms gives 2s and 0 gives 0s.
    const std::uint64_t secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return cmd::CmdErr("policy_rate_limited",
                       fmt::format("{} exceeded the rate limit for {}; retry in {}s", who(caller),
                                   limited->capability, secs));
  }
  return std::nullopt;
}

std::optional<std::string> PolicyEngine::notice() const {
  // The built-in set, and a file with no unknown members, give no notice.
  if (unknown_members_.empty()) return std::nullopt;
  return fmt::format("{} has members the policy format does not know, which count for nothing: {}",
                     source_, fmt::join(unknown_members_, ", "));
}

// The text begins with ". " because it continues the refusal sentence built in refusal.
std::string PolicyEngine::way_out(const caller::CallerCtx& caller) const {
  std::string out;
  if (!unknown_members_.empty()) {
    out += fmt::format(". The file holds members the policy format does not know, which count for nothing: {}",
                       fmt::join(unknown_members_, ", "));
  }
  out += ". The daemon reads that file when it starts";
  // Only the user can mend the file and restart the daemon; an agent is
  // told where the rule is, not how to stop the daemon.
  if (caller.agent_label) return out;
  out += ": change it (README, \"Consent policy\"), then restart the daemon";
  // Asks the loaded policy whether an unlabelled caller, at time 0 with an empty window, may use
  // admin; the answer decides whether `tosk shutdown` is offered.
  const bool may_stop = std::holds_alternative<tosk_policy::decide::Allow>(
      tosk_policy::decide::decide(policy_, std::nullopt, Capability::admin, 0, 0, 0));
  if (may_stop) return out + " with `tosk shutdown` (the next command starts it again)";
  // Names this daemon's own pid, so the user can stop it without going through the policy.
  return out + fmt::format(": `tosk shutdown` is refused too, so stop it with `kill {}` (the next command starts it "
                           "again)",
                           ::getpid());
}

}  // namespace tosk_daemon::policy
