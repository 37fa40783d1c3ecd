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
#include "tosk_cli/lifecycle/update_args.h"
#include "tosk_protocol/crypto/secret_text.h"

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

// Every struct compares by value so that a parse can be checked whole.
#define TOSK_VALUE_EQ(T) \
  bool operator==(const T&) const = default

// Subcommand values of the group verbs, each in declaration order: the order
// of help and of the completion scripts.
namespace recv {
struct Accept {
  std::string transfer_id;
  std::optional<std::string> dir;
  TOSK_VALUE_EQ(Accept);
};
struct Reject {
  std::string transfer_id;
  TOSK_VALUE_EQ(Reject);
};
struct Cancel {
  std::string transfer_id;
  TOSK_VALUE_EQ(Cancel);
};
}  // namespace recv
using RecvCommand = std::variant<recv::Accept, recv::Reject, recv::Cancel>;

namespace lobby {
struct Show {
  TOSK_VALUE_EQ(Show);
};
struct Join {
  std::string target;
  TOSK_VALUE_EQ(Join);
};
struct Leave {
  TOSK_VALUE_EQ(Leave);
};
struct Say {
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Say);
};
}  // namespace lobby
using LobbyCommand = std::variant<lobby::Show, lobby::Join, lobby::Leave, lobby::Say>;

namespace room {
struct List {
  TOSK_VALUE_EQ(List);
};
struct Messages {
  std::string room_id;
  TOSK_VALUE_EQ(Messages);
};
struct Transcript {
  std::string room_id;
  TOSK_VALUE_EQ(Transcript);
};
struct Invite {
  std::string nick;
  TOSK_VALUE_EQ(Invite);
};
struct Accept {
  std::string room_id;
  TOSK_VALUE_EQ(Accept);
};
struct Destroy {
  std::string room_id;
  TOSK_VALUE_EQ(Destroy);
};
struct Leave {
  std::string room_id;
  TOSK_VALUE_EQ(Leave);
};
struct Say {
  std::string room_id;
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Say);
};
}  // namespace room
using RoomCommand = std::variant<room::List, room::Messages, room::Transcript, room::Invite, room::Accept,
                                 room::Destroy, room::Leave, room::Say>;

namespace bbs {
struct List {
  std::uint32_t limit = 20;
  TOSK_VALUE_EQ(List);
};
struct Thread {
  std::int64_t id = 0;
  TOSK_VALUE_EQ(Thread);
};
struct Post {
  std::string subject;
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Post);
};
struct Reply {
  std::string subject;
  std::int64_t id = 0;
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Reply);
};
struct Upvote {
  std::string kind = "thread";
  std::int64_t id = 0;
  TOSK_VALUE_EQ(Upvote);
};
struct Delete {
  std::string kind;
  std::int64_t id = 0;
  TOSK_VALUE_EQ(Delete);
};
struct Flux {
  TOSK_VALUE_EQ(Flux);
};
}  // namespace bbs
using BbsCommand = std::variant<bbs::List, bbs::Thread, bbs::Post, bbs::Reply, bbs::Upvote, bbs::Delete, bbs::Flux>;

namespace board {
struct List {
  TOSK_VALUE_EQ(List);
};
struct Thread {
  std::int64_t thread = 0;
  TOSK_VALUE_EQ(Thread);
};
struct Post {
  std::string subject;
  std::optional<std::string> file;
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Post);
};
struct Reply {
  std::int64_t thread = 0;
  std::optional<std::string> subject;
  std::optional<std::string> file;
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Reply);
};
struct Delete {
  std::int64_t thread = 0;
  TOSK_VALUE_EQ(Delete);
};
struct DeleteReply {
  std::int64_t thread = 0;
  std::int64_t reply = 0;
  TOSK_VALUE_EQ(DeleteReply);
};
}  // namespace board
using CohortBoardCommand =
    std::variant<board::List, board::Thread, board::Post, board::Reply, board::Delete, board::DeleteReply>;

namespace cohorts {
struct List {
  TOSK_VALUE_EQ(List);
};
struct Members {
  std::int64_t id = 0;
  TOSK_VALUE_EQ(Members);
};
struct Board {
  std::int64_t id = 0;
  std::optional<CohortBoardCommand> command;
  TOSK_VALUE_EQ(Board);
};
}  // namespace cohorts
using CohortsCommand = std::variant<cohorts::List, cohorts::Members, cohorts::Board>;

namespace hosts {
struct List {
  TOSK_VALUE_EQ(List);
};
struct Disable {
  std::vector<std::string> names;
  TOSK_VALUE_EQ(Disable);
};
struct Enable {
  std::vector<std::string> names;
  TOSK_VALUE_EQ(Enable);
};
}  // namespace hosts
using HostsCommand = std::variant<hosts::List, hosts::Disable, hosts::Enable>;

namespace identity {
struct Show {
  TOSK_VALUE_EQ(Show);
};
struct Import {
  // Empty: the card comes from standard input, as for "-".
  std::optional<std::string> file;
  TOSK_VALUE_EQ(Import);
};
}  // namespace identity
using IdCommand = std::variant<identity::Show, identity::Import>;

namespace net {
struct Diag {
  TOSK_VALUE_EQ(Diag);
};
}  // namespace net
using NetCommand = std::variant<net::Diag>;

// The verbs. Text fields hold the words as typed; an optional is empty when
// its argument was not given; a flag's boolean is false unless given.
struct Setup {
  std::optional<std::string> server;
  std::optional<bool> remember_login;
  TOSK_VALUE_EQ(Setup);
};
struct Run {
  TOSK_VALUE_EQ(Run);
};
struct Dm {
  std::string nick;
  // Kept as typed, one word each; the sender joins them.
  std::vector<std::string> text;
  TOSK_VALUE_EQ(Dm);
};
struct Send {
  std::string nick;
  std::string path;
  TOSK_VALUE_EQ(Send);
};
struct Recv {
  std::optional<RecvCommand> command;
  TOSK_VALUE_EQ(Recv);
};
struct Events {
  bool no_follow = false;
  std::optional<EventOnly> only;
  std::optional<std::string> since;
  bool take = false;
  TOSK_VALUE_EQ(Events);
};
struct Lobby {
  std::optional<LobbyCommand> command;
  TOSK_VALUE_EQ(Lobby);
};
struct Room {
  std::optional<RoomCommand> command;
  TOSK_VALUE_EQ(Room);
};
struct Bbs {
  std::optional<BbsCommand> command;
  TOSK_VALUE_EQ(Bbs);
};
struct Whois {
  std::string nick;
  TOSK_VALUE_EQ(Whois);
};
struct Claim {
  std::string key;
  std::optional<std::string> ttl;
  bool release = false;
  TOSK_VALUE_EQ(Claim);
};
struct Claims {
  TOSK_VALUE_EQ(Claims);
};
struct Cohorts {
  std::optional<CohortsCommand> command;
  TOSK_VALUE_EQ(Cohorts);
};
struct Contacts {
  TOSK_VALUE_EQ(Contacts);
};
struct Add {
  std::string nick;
  std::optional<std::string> peer_key_hex;
  TOSK_VALUE_EQ(Add);
};
struct Remove {
  std::string nick;
  TOSK_VALUE_EQ(Remove);
};
struct Verify {
  std::string nick;
  std::string fingerprint;
  TOSK_VALUE_EQ(Verify);
};
struct Set {
  std::string pref;
  std::string value;
  TOSK_VALUE_EQ(Set);
};
struct Quiet {
  std::optional<std::string> axis;
  std::optional<std::string> value;
  TOSK_VALUE_EQ(Quiet);
};
struct Flash {
  TOSK_VALUE_EQ(Flash);
};
struct Get {
  std::optional<std::string> pref;
  TOSK_VALUE_EQ(Get);
};
struct Id {
  std::optional<IdCommand> command;
  TOSK_VALUE_EQ(Id);
};
struct Login {
  // A pasted sign-in key: wiped when the command line goes away.
  std::optional<tosk_protocol::crypto::SecretText> key;
  TOSK_VALUE_EQ(Login);
};
struct Logout {
  TOSK_VALUE_EQ(Logout);
};
struct Net {
  std::optional<NetCommand> command;
  TOSK_VALUE_EQ(Net);
};
struct Approve {
  std::string token;
  TOSK_VALUE_EQ(Approve);
};
struct Deny {
  std::string token;
  TOSK_VALUE_EQ(Deny);
};
struct Pending {
  TOSK_VALUE_EQ(Pending);
};
struct Wait {
  std::uint32_t wait = 0;
  std::optional<std::string> convo;
  WaitOnly only = WaitOnly::All;
  bool ack = false;
  std::uint32_t max = 50;
  std::optional<std::string> consumer;
  TOSK_VALUE_EQ(Wait);
};
struct Inbox {
  std::optional<std::string> convo;
  bool unread = false;
  std::uint32_t limit = 50;
  std::optional<std::string> consumer;
  bool peek = false;
  TOSK_VALUE_EQ(Inbox);
};
struct Web {
  TOSK_VALUE_EQ(Web);
};
struct Mcp {
  TOSK_VALUE_EQ(Mcp);
};
struct Status {
  TOSK_VALUE_EQ(Status);
};
struct Snapshot {
  TOSK_VALUE_EQ(Snapshot);
};
struct Shutdown {
  TOSK_VALUE_EQ(Shutdown);
};
struct SyncAgents {
  TOSK_VALUE_EQ(SyncAgents);
};
struct Install {
  // Always set: its default is the built-in relay's web origin.
  std::string server;
  TOSK_VALUE_EQ(Install);
};
struct Config {
  TOSK_VALUE_EQ(Config);
};
struct Hosts {
  std::optional<HostsCommand> command;
  TOSK_VALUE_EQ(Hosts);
};
struct Uninstall {
  TOSK_VALUE_EQ(Uninstall);
};
struct Update {
  lifecycle::update::UpdateArgs args;
  TOSK_VALUE_EQ(Update);
};
struct Completions {
  completions::Shell shell = completions::Shell::bash;
  TOSK_VALUE_EQ(Completions);
};

#undef TOSK_VALUE_EQ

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
  bool operator==(const Cli&) const = default;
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
