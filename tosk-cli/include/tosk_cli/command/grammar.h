// The parsed command line: `Cli`, its 42 verbs (`Commands`), the value
// lists that options take, and the grammar tree they are parsed with.
// Values only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tosk_cli/command/tree.h"
#include "tosk_cli/completions.h"
#include "tosk_cli/ctx.h"

namespace tosk_cli::command::grammar {

enum class WaitOnly : std::uint8_t { All, Me, Dm, Board };
enum class EventOnly : std::uint8_t { Peer, Dm, Room, Bbs, System, Mention };

// Each list in declaration order, the order of help and errors.
extern const std::span<const PossibleValue> format_values;
extern const std::span<const PossibleValue> wait_only_values;
extern const std::span<const PossibleValue> event_only_values;
extern const std::span<const PossibleValue> shell_values;

// A typed word to its value: exact and case-sensitive.
std::optional<ctx::Format> format_from(std::string_view word);
std::optional<WaitOnly> wait_only_from(std::string_view word);
std::optional<EventOnly> event_only_from(std::string_view word);
std::optional<completions::Shell> shell_from(std::string_view word);

struct Setup {};
struct Run {};
struct Dm {
  std::string nick;
  // Kept as typed, one word each; the sender joins them.
  std::vector<std::string> text;
};
struct Send {};
struct Recv {};
struct Events {};
struct Lobby {};
struct Room {};
struct Bbs {};
struct Whois {};
struct Claim {};
struct Claims {};
struct Cohorts {};
struct Contacts {};
struct Add {};
struct Remove {};
struct Verify {};
struct Set {};
struct Quiet {};
struct Flash {};
struct Get {};
struct Id {};
struct Login {};
struct Logout {};
struct Net {};
struct Approve {};
struct Deny {};
struct Pending {};
struct Wait {};
struct Inbox {};
struct Web {};
struct Mcp {};
struct Status {};
struct Snapshot {};
struct Shutdown {};
struct SyncAgents {};
struct Install {};
struct Config {};
struct Hosts {};
struct Uninstall {};
struct Update {};
struct Completions {
  completions::Shell shell = completions::Shell::bash;
};

// The index of a variant is its place in help and completion scripts.
using Commands =
    std::variant<Setup, Run, Dm, Send, Recv, Events, Lobby, Room, Bbs, Whois, Claim, Claims, Cohorts, Contacts,
                 Add, Remove, Verify, Set, Quiet, Flash, Get, Id, Login, Logout, Net, Approve, Deny, Pending, Wait,
                 Inbox, Web, Mcp, Status, Snapshot, Shutdown, SyncAgents, Install, Config, Hosts, Uninstall, Update,
                 Completions>;
inline constexpr std::size_t verb_count = std::variant_size_v<Commands>;
static_assert(verb_count == 42);

struct Cli {
  ctx::Format output = ctx::Format::human;
  // Empty for a bare `tosk`.
  std::optional<Commands> command;
};

// The grammar: name, about, version, the output option and the verbs.
const Command& root_command();

// The typed name of a verb, its variant's index.
std::string_view verb_name(const Commands& command);
// True exactly for the 42 typed names; aliases never reach this test.
bool is_verb_name(std::string_view word);

// The message words of a command that carries free text, in the order
// typed; null for every other command. The words stay owned by `command`.
const std::vector<std::string>* message_body(const Commands& command);

}  // namespace tosk_cli::command::grammar
