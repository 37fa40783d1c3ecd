/*
 * Converts the parser's generic Matches levels into the typed grammar verb values. read_verb
 * compares the top level's name against each verb in turn and pulls that verb's values by id.
 * Verbs with subcommands go through read_group, which hands the next level down, wrapped in Read,
 * to a per-group reader keyed on the subcommand name. Absent or unreadable values become defaults
 * instead of failures, and a name that matches nothing becomes nullopt at that level.
 */
#include "command/read.h"

#include <string>
#include <utility>

#include "tosk_config/config.h"

namespace tosk_cli::command {

namespace {

using namespace grammar;

// Typed views of one level's matches.
struct Read {
  // Borrowed, so a Read must not outlive the Matches it wraps.
  const Matches& m;

  // An absent value becomes empty text rather than nullopt; use maybe when absence must stay
  // visible.
  std::string text(std::string_view id) const { return std::string(m.value_of(id).value_or("")); }
  std::optional<std::string> maybe(std::string_view id) const {
    const auto v = m.value_of(id);
    if (!v) return std::nullopt;
    return std::string(*v);
  }
  bool flag(std::string_view id) const { return m.has(id); }
  // Returns a copy of the words, or an empty list when the id has none.
  std::vector<std::string> words(std::string_view id) const {
    const auto* w = m.words_of(id);
    return w != nullptr ? *w : std::vector<std::string>{};
  }
  // `absent` is used both when the value is missing and when to_u32 rejects its text.
  std::uint32_t u32(std::string_view id, std::uint32_t absent) const {
    const auto v = m.value_of(id);
    return v ? to_u32(*v).value_or(absent) : absent;
  }
  // A missing id, or text that to_i64 rejects, gives 0.
  std::int64_t i64(std::string_view id) const { return to_i64(m.value_of(id).value_or("0")).value_or(0); }
};

// A group's value is read only for one of its own subcommand names.
template <class Group, class Fn>
std::optional<Group> read_group(const Matches& verb, Fn&& fn) {
  // With no subcommand the group is nullopt, which the planner treats as the group's default
  // action. The reader itself may still return nullopt for a name it does not know.
  if (!verb.sub) return std::nullopt;
  return fn(verb.sub->name, Read{*verb.sub});
}

std::optional<RecvCommand> read_recv(std::string_view name, Read r) {
  // The target directory is optional and stays nullopt when not given.
  if (name == "accept") return recv::Accept{r.text("transfer_id"), r.maybe("dir")};
  if (name == "reject") return recv::Reject{r.text("transfer_id")};
  if (name == "cancel") return recv::Cancel{r.text("transfer_id")};
  return std::nullopt;
}

std::optional<LobbyCommand> read_lobby(std::string_view name, Read r) {
  if (name == "show") return lobby::Show{};
  if (name == "join") return lobby::Join{r.text("target")};
  if (name == "leave") return lobby::Leave{};
  if (name == "say") return lobby::Say{r.words("text")};
  return std::nullopt;
}

std::optional<RoomCommand> read_room(std::string_view name, Read r) {
  if (name == "list") return room::List{};
  if (name == "messages") return room::Messages{r.text("room_id")};
  if (name == "transcript") return room::Transcript{r.text("room_id")};
  if (name == "invite") return room::Invite{r.text("nick")};
  if (name == "accept") return room::Accept{r.text("room_id")};
  if (name == "destroy") return room::Destroy{r.text("room_id")};
  if (name == "leave") return room::Leave{r.text("room_id")};
  if (name == "say") return room::Say{r.text("room_id"), r.words("text")};
  return std::nullopt;
}

std::optional<BbsCommand> read_bbs(std::string_view name, Read r) {
  // Without --limit the list asks for 20 threads.
  if (name == "list") return bbs::List{r.u32("limit", 20)};
  if (name == "thread") return bbs::Thread{r.i64("id")};
  if (name == "post") return bbs::Post{r.text("subject"), r.words("text")};
  if (name == "reply") return bbs::Reply{r.text("subject"), r.i64("id"), r.words("text")};
  // upvote defaults its kind to "thread", while delete reads kind as plain text, which is empty
  // when absent.
  if (name == "upvote") return bbs::Upvote{r.maybe("kind").value_or("thread"), r.i64("id")};
  if (name == "delete") return bbs::Delete{r.text("kind"), r.i64("id")};
  if (name == "flux") return bbs::Flux{};
  return std::nullopt;
}

std::optional<CohortBoardCommand> read_board(std::string_view name, Read r) {
  if (name == "list") return board::List{};
  if (name == "thread") return board::Thread{r.i64("thread")};
  if (name == "post") return board::Post{r.text("subject"), r.maybe("file"), r.words("text")};
  if (name == "reply") return board::Reply{r.i64("thread"), r.maybe("subject"), r.maybe("file"), r.words("text")};
  if (name == "delete") return board::Delete{r.i64("thread")};
  if (name == "delete-reply") return board::DeleteReply{r.i64("thread"), r.i64("reply")};
  return std::nullopt;
}

std::optional<CohortsCommand> read_cohorts(std::string_view name, Read r) {
  if (name == "list") return cohorts::List{};
  if (name == "members") return cohorts::Members{r.i64("id")};
  // Nests a second read_group one level lower: r.m is the board level here, so its own subcommand
  // (post, reply and so on) is read by read_board.
  if (name == "board") return cohorts::Board{r.i64("id"), read_group<CohortBoardCommand>(r.m, read_board)};
  return std::nullopt;
}

std::optional<HostsCommand> read_hosts(std::string_view name, Read r) {
  if (name == "list") return hosts::List{};
  if (name == "disable") return hosts::Disable{r.words("names")};
  if (name == "enable") return hosts::Enable{r.words("names")};
  return std::nullopt;
}

std::optional<IdCommand> read_id(std::string_view name, Read r) {
  if (name == "show") return identity::Show{};
  if (name == "import") return identity::Import{r.maybe("file")};
  return std::nullopt;
}

// The Read is unnamed because diag takes no values.
std::optional<NetCommand> read_net(std::string_view name, Read) {
  if (name == "diag") return net::Diag{};
  return std::nullopt;
}

}  // namespace

std::optional<Commands> read_verb(const Matches& m) {
  const std::string_view name = m.name;
  const Read r{m};
  if (name == "setup") {
    std::optional<bool> remember;
    // Only the exact text "true" sets true. Any other present value sets false, and an absent
    // option leaves nullopt.
    if (const auto v = m.value_of("remember_login")) remember = *v == "true";
    return Setup{r.maybe("server"), remember};
  }
  if (name == "run") return Run{};
  if (name == "dm") return Dm{r.text("nick"), r.words("text")};
  if (name == "send") return Send{r.text("nick"), r.text("path")};
  if (name == "recv") return Recv{read_group<RecvCommand>(m, read_recv)};
  if (name == "events") {
    std::optional<EventOnly> only;
    if (const auto v = m.value_of("only")) only = event_only_from(*v);
    return Events{r.flag("no_follow"), only, r.maybe("since"), r.flag("take")};
  }
  if (name == "lobby") return Lobby{read_group<LobbyCommand>(m, read_lobby)};
  if (name == "room") return Room{read_group<RoomCommand>(m, read_room)};
  if (name == "bbs") return Bbs{read_group<BbsCommand>(m, read_bbs)};
  if (name == "whois") return Whois{r.text("nick")};
  if (name == "claim") return Claim{r.text("key"), r.maybe("ttl"), r.flag("release")};
  if (name == "claims") return Claims{};
  if (name == "cohorts") return Cohorts{read_group<CohortsCommand>(m, read_cohorts)};
  if (name == "contacts") return Contacts{};
  if (name == "add") return Add{r.text("nick"), r.maybe("peer_key_hex")};
  if (name == "remove") return Remove{r.text("nick")};
  if (name == "verify") return Verify{r.text("nick"), r.text("fingerprint")};
  if (name == "set") return Set{r.text("pref"), r.text("value")};
  if (name == "quiet") return Quiet{r.maybe("axis"), r.maybe("value")};
  if (name == "flash") return Flash{};
  if (name == "get") return Get{r.maybe("pref")};
  if (name == "id") return Id{read_group<IdCommand>(m, read_id)};
  if (name == "login") {
    Login login;
    if (const auto v = m.value_of("key")) login.key.emplace(*v);
    return login;
  }
  if (name == "logout") return Logout{};
  if (name == "net") return Net{read_group<NetCommand>(m, read_net)};
  if (name == "approve") return Approve{r.text("token")};
  if (name == "deny") return Deny{r.text("token")};
  if (name == "pending") return Pending{};
  if (name == "wait") {
    // A missing --only reads as "all", and text wait_only_from rejects also becomes WaitOnly::All.
    const auto only = wait_only_from(m.value_of("only").value_or("all")).value_or(WaitOnly::All);
    // The wait defaults to 0 seconds and --max to 50 messages when absent.
    return Wait{r.u32("wait", 0), r.maybe("convo"), only, r.flag("ack"), r.u32("max", 50), r.maybe("consumer")};
  }
  if (name == "inbox") {
    // The listing limit defaults to 50 when absent.
    return Inbox{r.maybe("convo"), r.flag("unread"), r.u32("limit", 50), r.maybe("consumer"), r.flag("peek")};
  }
  if (name == "web") return Web{};
  if (name == "mcp") return Mcp{};
  if (name == "status") return Status{};
  if (name == "snapshot") return Snapshot{};
  if (name == "shutdown") return Shutdown{};
  if (name == "sync-agents") return SyncAgents{};
  // Without --server, the install target is the configured site origin.
  if (name == "install") return Install{r.maybe("server").value_or(tosk_config::site_origin())};
  if (name == "config") return Config{};
  if (name == "hosts") return Hosts{read_group<HostsCommand>(m, read_hosts)};
  if (name == "uninstall") return Uninstall{};
  if (name == "update") {
    // The inner braces build Update's single options member, in the order check, force, rollback,
    // no_plugins, server.
    return Update{{r.flag("check"), r.flag("force"), r.flag("rollback"), r.flag("no_plugins"), r.maybe("server")}};
  }
  if (name == "completions") {
    // A missing or unrecognised shell falls back to bash.
    return Completions{shell_from(m.value_of("shell").value_or("")).value_or(completions::Shell::bash)};
  }
  // Any name not listed above is not a verb, and gives nullopt.
  return std::nullopt;
}

}  // namespace tosk_cli::command
