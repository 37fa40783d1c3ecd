// Command planning: the one mapping from a parsed verb to the single daemon
// command it stands for (`Cmd`), the wait plan of `tosk wait`, or a refusal
// (a verb that runs in the client, or an argument that fails a local check).
// No input or output, no clock. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tosk_cli/command/grammar.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::command::plan {

// What the wait loop of `tosk wait` needs, fields as the verb gave them.
struct WaitPlan {
  std::optional<std::string> consumer;
  std::optional<std::string> convo;
  std::uint32_t max = 0;
  // The `--wait` seconds times 1000, saturating at the 32-bit maximum.
  std::uint32_t wait_ms = 0;
  bool ack = false;
  grammar::WaitOnly only = grammar::WaitOnly::All;
  bool operator==(const WaitPlan&) const = default;
};

// One daemon command with every field filled, or the wait plan.
using Plan = std::variant<tosk_protocol::cmd::Cmd, WaitPlan>;

struct PlanError {
  enum class Kind : std::uint8_t {
    // The verb runs in the client (or a shell), never as a daemon command.
    LocalOnly,
    // An argument failed a local check.
    Invalid,
  };
  Kind kind = Kind::Invalid;
  std::string message;
  bool operator==(const PlanError&) const = default;
};

using Planned = std::expected<Plan, PlanError>;

// `current_lobby` is the room id of the lobby the user is in; only `tosk
// lobby say` reads it.
Planned plan(const grammar::Commands& command, const std::optional<std::string>& current_lobby);

// One settable boolean preference and the field of the patch it sets.
struct BoolPref {
  std::string_view name;
  std::optional<bool> tosk_protocol::cmd::ConfigPatch::*field;
};
// dm_relay, remember_login, agent_events: `tosk set` and `tosk get` read
// them in this order.
std::span<const BoolPref> bool_prefs();

// Step lists of the verbs whose arguments need local checks.
Planned plan_lobby_join(std::string_view target);
Planned plan_claim(const grammar::Claim& claim);
Planned plan_set(const grammar::Set& set);
Planned plan_quiet(const grammar::Quiet& quiet);

namespace plan_chat {
// A bare `tosk bbs` passes none.
Planned plan_bbs(const std::optional<grammar::BbsCommand>& command);
}  // namespace plan_chat

}  // namespace tosk_cli::command::plan

namespace tosk_cli::command::exec {

// The refusal as a plain error: its whole text is the message, with no
// context and no daemon code, so it exits 1.
tosk_protocol::Error plan_err(plan::PlanError refusal);

}  // namespace tosk_cli::command::exec
