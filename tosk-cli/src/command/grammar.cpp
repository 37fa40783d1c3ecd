#include "tosk_cli/command/grammar.h"

#include <array>
#include <utility>

#include "tosk_cli/command/engine.h"

namespace tosk_cli::command::grammar {

namespace {

constexpr PossibleValue format_list[] = {
    {"human", "Line-oriented text for humans"},
    {"binary", "Binary on stdout"},
    {"json", "Newline-delimited JSON (one WireEvent per line)"},
};
constexpr PossibleValue wait_only_list[] = {
    {"all", "Everything"},
    {"me", "Addressed to you or mentioning your nick"},
    {"dm", "Direct messages only"},
    {"board", "Cohort-board activity only (#639) \u2014 boards you're a member of"},
};
constexpr PossibleValue event_only_list[] = {
    {"peer", ""}, {"dm", ""}, {"room", ""}, {"bbs", ""}, {"system", ""},
    {"mention", "Events where your nick appears in the message text"},
};
constexpr PossibleValue shell_list[] = {{"bash", ""}, {"elvish", ""}, {"fish", ""}, {"powershell", ""}, {"zsh", ""}};

constexpr Arg top_args[] = {
    {.id = "output", .long_name = "output", .short_name = 'o', .value_name = "FORMAT", .kind = ArgKind::value_list,
     .values = format_list, .help = "Output format (`human` or `json`)", .default_value = "human", .global = true},
};
constexpr Arg dm_args[] = {
    {.id = "nick", .value_name = "NICK", .required = true},
    {.id = "text", .value_name = "TEXT", .repeated = true, .rest_of_line = true},
};
constexpr Arg completions_args[] = {
    {.id = "shell", .value_name = "SHELL", .kind = ArgKind::value_list, .values = shell_list, .required = true},
};

constexpr std::string_view run_hidden[] = {"daemon"};
constexpr std::string_view update_visible[] = {"upgrade"};

// In `Commands` order; each verb's own arguments and help texts join as
// its commands are built.
constexpr Command verbs[] = {
    {.name = "setup"},
    {.name = "run", .hidden_aliases = run_hidden},
    {.name = "dm", .args = dm_args},
    {.name = "send"},
    {.name = "recv", .args_exclude_subcommand = true},
    {.name = "events"},
    {.name = "lobby"},
    {.name = "room"},
    {.name = "bbs"},
    {.name = "whois"},
    {.name = "claim"},
    {.name = "claims"},
    {.name = "cohorts"},
    {.name = "contacts"},
    {.name = "add"},
    {.name = "remove"},
    {.name = "verify"},
    {.name = "set"},
    {.name = "quiet"},
    {.name = "flash"},
    {.name = "get"},
    {.name = "id"},
    {.name = "login"},
    {.name = "logout"},
    {.name = "net"},
    {.name = "approve"},
    {.name = "deny"},
    {.name = "pending"},
    {.name = "wait"},
    {.name = "inbox"},
    {.name = "web"},
    {.name = "mcp"},
    {.name = "status"},
    {.name = "snapshot"},
    {.name = "shutdown"},
    {.name = "sync-agents", .hidden = true},
    {.name = "install"},
    {.name = "config"},
    {.name = "hosts"},
    {.name = "uninstall"},
    {.name = "update", .visible_aliases = update_visible},
    {.name = "completions", .args = completions_args},
};
static_assert(std::size(verbs) == verb_count);

constexpr Command top{
    .name = "tosk",
    .short_help = "Encrypted P2P chat / BBS \u2014 daemon + CLI",
    .args = top_args,
    .subcommands = verbs,
    .version = "0.42.28",
};

template <class E>
std::optional<E> from_list(std::span<const PossibleValue> values, std::string_view word) {
  const auto i = value_index(values, word);
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

}  // namespace

const std::span<const PossibleValue> format_values = format_list;
const std::span<const PossibleValue> wait_only_values = wait_only_list;
const std::span<const PossibleValue> event_only_values = event_only_list;
const std::span<const PossibleValue> shell_values = shell_list;

std::optional<ctx::Format> format_from(std::string_view word) { return from_list<ctx::Format>(format_list, word); }
std::optional<WaitOnly> wait_only_from(std::string_view word) { return from_list<WaitOnly>(wait_only_list, word); }
std::optional<EventOnly> event_only_from(std::string_view word) {
  return from_list<EventOnly>(event_only_list, word);
}
std::optional<completions::Shell> shell_from(std::string_view word) {
  return from_list<completions::Shell>(shell_list, word);
}

const Command& root_command() { return top; }

std::string_view verb_name(const Commands& command) { return verbs[command.index()].name; }

bool is_verb_name(std::string_view word) {
  for (const auto& v : verbs) {
    if (v.name == word) return true;
  }
  return false;
}

const std::vector<std::string>* message_body(const Commands& command) {
  if (const auto* dm = std::get_if<Dm>(&command)) return &dm->text;
  return nullptr;
}

}  // namespace tosk_cli::command::grammar
