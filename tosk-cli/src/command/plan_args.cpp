// The step lists of the verbs whose arguments are checked before planning:
// lobby targets, claim lifetimes, preferences, quiet settings, the board.
#include <array>
#include <fmt/format.h>
#include <limits>
#include <type_traits>

#include "tosk_cli/command/plan.h"
#include "command/plan_words.h"
#include "tosk_cli/events/duration.h"
#include "tosk_protocol/cmd_rules.h"

namespace tosk_cli::command::plan {

namespace {

namespace g = grammar;
namespace c = tosk_protocol::cmd;

// An optional sign, then ASCII digits only, fitting 64 bits signed.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // A sign may appear only once and only at the front, and a bare "+" or "-" leaves empty text,
  // which is rejected below.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The limit is 2^63, the magnitude of the int64 minimum. It is one more than the largest
  // positive value, so the minimum can still be parsed.
  constexpr std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  for (const char ch : text) {
    // Any character other than an ASCII digit rejects the whole text, including spaces,
    // underscores and a second sign.
    if (ch < '0' || ch > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(ch - '0');
    if (magnitude > limit) return std::nullopt;
  }
  // "-9223372036854775808" reaches exactly the limit and maps to the int64 minimum, because
  // negating 2^63 as an int64 is not representable.
  if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  // "+9223372036854775808" or the same digits without a sign reach the limit, but a positive 2^63
  // does not fit and is refused.
  if (magnitude == limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Only A–Z are folded to lower case; every other byte, including non-ASCII, passes through
// unchanged.
char ascii_lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// The match ignores case, so "ON", "Yes" and "TRUE" count as true. Empty text or any other word
// gives nullopt.
std::optional<bool> parse_bool(std::string_view typed) {
  std::string value;
  for (const char ch : typed) value += ascii_lower(ch);
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  return std::nullopt;
}

// Searches by exact, case-sensitive name and returns a pointer into the quiet_axes() range, or
// nullptr when no axis has that name.
const tosk_protocol::cmd::QuietAxis* find_axis(std::string_view name) {
  for (const auto& axis : c::quiet_axes()) {
    if (axis.name == name) return &axis;
  }
  return nullptr;
}

}  // namespace

// For example, {"hi", "there"} gives "hi there"; spaces inside a word are kept as typed.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The table is a function-local static, so the span returned stays valid. Each entry pairs a name
// with a pointer to a ConfigPatch member, which plan_set writes through.
std::span<const BoolPref> bool_prefs() {
  static constexpr std::array<BoolPref, 3> prefs{{
      {"dm_relay", &c::ConfigPatch::dm_relay},
      {"remember_login", &c::ConfigPatch::remember_login},
      {"agent_events", &c::ConfigPatch::agent_events},
  }};
  return prefs;
}

// A plain signed integer is tried first and becomes a public thread, so "12" and "-3" are both
// thread ids. "cohort/1", "cohort:1" and "c#1" strip their prefix and join cohort 1. A prefix
// followed by a non-number falls through to the error.
Planned plan_lobby_join(std::string_view target) {
  if (const auto thread = parse_signed(target)) return c::Cmd(c::LobbyJoin{*thread});
  std::optional<std::string_view> rest;
  if (target.size() >= 7 && (target.starts_with("cohort/") || target.starts_with("cohort:"))) {
    rest = target.substr(7);
  } else if (target.starts_with("c#")) {
    rest = target.substr(2);
  }
  if (rest) {
    if (const auto cohort = parse_signed(*rest)) return c::Cmd(c::CohortLobbyJoin{*cohort});
  }
  return invalid(fmt::format(
      "`{}` is not a lobby — use a public thread id (`tosk lobby join 12`) or a cohort (`tosk lobby join cohort/1`)",
      target));
}

// Without --ttl the lease is left unset. A bare number is read as seconds; any other text goes
// through parse_duration_ms and is cut down to whole seconds. So 1500 ms gives 1 second, while 500
// ms gives 0 and is refused. Results above the uint32 maximum are capped.
Planned plan_claim(const g::Claim& claim) {
  if (claim.ttl && claim.release) return invalid("--ttl is meaningless with --release; a released claim has no lease");
  if (!claim.ttl) return c::Cmd(c::Claim{claim.key, std::nullopt, claim.release});
  std::uint64_t secs = 0;
  if (const auto plain = events::parse_unsigned(*claim.ttl)) {
    secs = *plain;
  } else {
    const auto ms = events::parse_duration_ms(*claim.ttl);
    if (!ms) return invalid("--ttl: " + ms.error().message());
    secs = *ms / 1000;
  }
  if (secs == 0) return invalid("--ttl must be at least one second");
  constexpr std::uint64_t max_secs = std::numeric_limits<std::uint32_t>::max();
  return c::Cmd(c::Claim{claim.key, static_cast<std::uint32_t>(secs > max_secs ? max_secs : secs), claim.release});
}

Planned plan_set(const g::Set& set) {
  // The value is checked before the name.
  const auto value = parse_bool(set.value);
  if (!value) return invalid(fmt::format("`{}` is not a boolean — use on/off, true/false, or 1/0", set.value));
  // Dashes become underscores, so `dm-relay` matches the table entry `dm_relay`; the error below
  // still echoes the name as typed.
  std::string name = set.pref;
  for (auto& ch : name) {
    if (ch == '-') ch = '_';
  }
  for (const auto& pref : bool_prefs()) {
    if (pref.name != name) continue;
    c::PrefsSet prefs;
    // Writes through the member pointer, so the patch sets only this one preference and leaves the
    // others unset.
    prefs.patch.*(pref.field) = *value;
    return c::Cmd(std::move(prefs));
  }
  // For an unknown name, the settable names are listed in table order, separated by ", ".
  std::string settable;
  for (const auto& pref : bool_prefs()) {
    if (!settable.empty()) settable += ", ";
    settable += pref.name;
  }
  return invalid(fmt::format("unknown preference `{}` — settable: {}", set.pref, settable));
}

// With no axis, the current policy is read. An axis without a value is always refused: a known
// axis is shown with its allowed values joined by "|", and an unknown one gets a pointer to `tosk
// quiet`.
Planned plan_quiet(const g::Quiet& quiet) {
  if (!quiet.axis) return c::Cmd(c::QuietPolicyGet{});
  const std::string& axis = *quiet.axis;
  if (!quiet.value) {
    if (const auto* known = find_axis(axis)) {
      return invalid(fmt::format("`tosk quiet {} <{}>` — no value given, so nothing was changed", axis,
                                 fmt::join(known->values, "|")));
    }
    return invalid(fmt::format("`tosk quiet {}` — {} is not an axis; run `tosk quiet` to see them", axis, axis));
  }
  // The axis and value pair is validated by the protocol's own rule before any set command is
  // built.
  if (auto checked = c::check_quiet_setting(axis, *quiet.value); !checked) {
    return invalid(checked.error().message());
  }
  return c::Cmd(c::QuietPolicySet{axis, *quiet.value});
}

namespace plan_chat {

// A bare `tosk bbs` lists 20 threads with no second argument, the same default limit that read_bbs
// gives `bbs list`.
Planned plan_bbs(const std::optional<g::BbsCommand>& command) {
  if (!command) return c::Cmd(c::BbsList{20, std::nullopt});
  return std::visit(
      [](const auto& sub) -> Planned {
        using S = std::remove_cvref_t<decltype(sub)>;
        if constexpr (std::is_same_v<S, g::bbs::List>) {
          return c::Cmd(c::BbsList{sub.limit, std::nullopt});
        } else if constexpr (std::is_same_v<S, g::bbs::Thread>) {
          return c::Cmd(c::BbsThread{sub.id});
        } else if constexpr (std::is_same_v<S, g::bbs::Post>) {
          // post and reply refuse an empty body; the subject is passed through unchecked.
          if (sub.text.empty()) return invalid("usage: bbs post -s <subject> <text>");
          return c::Cmd(c::BbsPost{sub.subject, joined(sub.text)});
        } else if constexpr (std::is_same_v<S, g::bbs::Reply>) {
          if (sub.text.empty()) return invalid("usage: bbs reply -s <subject> <id> <text>");
          return c::Cmd(c::BbsReply{sub.id, sub.subject, joined(sub.text)});
        } else if constexpr (std::is_same_v<S, g::bbs::Upvote>) {
          return c::Cmd(c::BbsUpvote{sub.kind, sub.id});
        } else if constexpr (std::is_same_v<S, g::bbs::Delete>) {
          return c::Cmd(c::BbsDelete{sub.kind, sub.id});
        } else {
          // Makes Flux the only alternative this branch can take, so a new board subcommand fails
          // to compile until it gets its own branch.
          static_assert(std::is_same_v<S, g::bbs::Flux>);
          // The balance is read from the snapshot.
          return c::Cmd(c::Snapshot{});
        }
      },
      *command);
}

}  // namespace plan_chat

}  // namespace tosk_cli::command::plan
