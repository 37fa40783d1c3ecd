/*
 * Declares the whole tosk command line as constant data: possible-value lists, argument arrays,
 * and subcommand arrays nested under the verbs, all rooted in `top`, which root_command hands out.
 * The engine parses against this tree. Order carries meaning in two places. verbs must follow the
 * Commands variant, because verb_name indexes it by alternative. Each value list must follow the
 * enum that from_list casts its position to. The functions after the tables map words to those
 * enums and find the message text in commands that carry one.
 */
#include "tosk_cli/command/grammar.h"

#include <array>
#include <utility>

#include "tosk_cli/command/engine.h"
#include "tosk_config/config.h"

namespace tosk_cli::command::grammar {

namespace {

// Position is the ctx::Format value through format_from, so reordering these entries changes what
// each word selects.
constexpr PossibleValue format_list[] = {
    {"human", "Line-oriented text for humans"},
    {"binary", "Binary on stdout"},
    {"json", "Newline-delimited JSON (one WireEvent per line)"},
};
// Maps to WaitOnly by position; it is also the vocabulary `wait --only` is checked against.
constexpr PossibleValue wait_only_list[] = {
    {"all", "Everything"},
    {"me", "Addressed to you or mentioning your nick"},
    {"dm", "Direct messages only"},
    {"board", "Cohort-board activity only (#639) \u2014 boards you're a member of"},
};
// Maps to EventOnly by position; an empty help string is left empty.
constexpr PossibleValue event_only_list[] = {
    {"peer", ""}, {"dm", ""}, {"room", ""}, {"bbs", ""}, {"system", ""},
    {"mention", "Events where your nick appears in the message text"},
};
// Maps to completions::Shell by position through shell_from.
constexpr PossibleValue shell_list[] = {{"bash", ""}, {"elvish", ""}, {"fish", ""}, {"powershell", ""}, {"zsh", ""}};

// Only restricts the word: remember_login is still stored as the text "true" or "false".
constexpr PossibleValue bool_list[] = {{"true", ""}, {"false", ""}};

// The single root-level option. It is marked global and defaults to "human", so `-o json` and
// `--output=json` are both accepted.
constexpr Arg top_args[] = {
    {.id = "output", .long_name = "output", .short_name = 'o', .value_name = "FORMAT", .kind = ArgKind::value_list,
     .values = format_list, .help = "Output format (`human` or `json`)", .default_value = "human", .global = true},
};

// Options are the field name with hyphens, positionals its capitals.
constexpr Arg flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  // A long-only switch that takes no value; the engine records it as an empty word.
  return {.id = id, .long_name = long_name, .kind = ArgKind::flag, .help = help};
}
constexpr Arg option(std::string_view id, std::string_view long_name, std::string_view value_name,
                     std::string_view help = {}) {
  // A long option with a value name; its kind is left at Arg's default.
  return {.id = id, .long_name = long_name, .value_name = value_name, .help = help};
}
constexpr Arg required(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  // No long_name, so this is a positional, and check_required reports it when absent.
  return {.id = id, .value_name = value_name, .help = help, .required = true};
}
constexpr Arg optional(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  // A positional that may be left out; nothing is recorded when it is omitted.
  return {.id = id, .value_name = value_name, .help = help};
}
constexpr Arg number(std::string_view id, std::string_view value_name) {
  // A required positional whose word must parse as a signed 64-bit number.
  return {.id = id, .value_name = value_name, .kind = ArgKind::i64, .required = true};
}
// Message words: every word from the first one on, dashes included.
constexpr Arg message_text() { return {.id = "text", .value_name = "TEXT", .repeated = true, .rest_of_line = true}; }
// Message words read one by one, so a dashed word is an option.
constexpr Arg word_text() { return {.id = "text", .value_name = "TEXT", .repeated = true}; }

constexpr std::string_view subject_help = "1\u2013140 char subject line";
constexpr std::string_view consumer_help = "Consumer label \u2014 each label keeps its own independent cursor";
constexpr std::string_view room_id_hex_help = "The room identifier (rdz_xxx format or 32-char hex hash)";

// Transfers.
constexpr Arg recv_accept_args[] = {
    required("transfer_id", "TRANSFER_ID", "Transfer ID from `tosk recv`"),
    optional("dir", "DIR", "Directory to save the file into (default: ~/Downloads/tosk/)"),
};
// Shared by reject and cancel, which both need only the transfer id.
constexpr Arg transfer_id_args[] = {required("transfer_id", "TRANSFER_ID")};
// Nested under recv, which is marked args_exclude_subcommand.
constexpr Command recv_subs[] = {
    {.name = "accept", .short_help = "Accept an inbound file offer", .args = recv_accept_args},
    {.name = "reject", .short_help = "Reject an inbound file offer", .args = transfer_id_args},
    {.name = "cancel", .short_help = "Cancel an in-progress transfer", .args = transfer_id_args},
};

// Lobby.
constexpr Arg lobby_join_args[] = {
    required("target", "TARGET", "A public thread id (`12`), or a cohort (`cohort/1`, `cohort:1`, `c#1`)"),
};
// The lobby is implied, so every word after `say` is message text.
constexpr Arg lobby_say_args[] = {message_text()};
constexpr Command lobby_subs[] = {
    {.name = "show", .short_help = "Show the joined lobby and who is in it (default for bare `tosk lobby`)"},
    {.name = "join",
     .short_help = "Join a lobby: a public board thread's (`tosk lobby join 12`) or your cohort's standing room "
                   "(`tosk lobby join cohort/1`, members only)",
     .args = lobby_join_args},
    {.name = "leave", .short_help = "Leave the joined lobby"},
    {.name = "say", .short_help = "Chat into the joined lobby", .args = lobby_say_args},
};

// Rooms.
constexpr Arg room_messages_args[] = {required("room_id", "ROOM_ID", "Room identifier (rdz_xxx or #N for lobby)")};
// Unlike messages, the help text names only the rdz_ form.
constexpr Arg room_transcript_args[] = {required("room_id", "ROOM_ID", "Room identifier (rdz_xxx)")};
// Invite names a nick, not a room.
constexpr Arg room_invite_args[] = {required("nick", "NICK")};
constexpr Arg room_accept_args[] = {
    required("room_id", "ROOM_ID", "The room identifier from the invite DM (rdz_xxx or 32-char hex)"),
};
// Shared by destroy and leave.
constexpr Arg room_hex_args[] = {required("room_id", "ROOM_ID", room_id_hex_help)};
// ROOM_ID fills slot 0. Because TEXT is rest_of_line, `tosk room say rdz_x -v hi` sends "-v hi" as
// the message.
constexpr Arg room_say_args[] = {
    required("room_id", "ROOM_ID", "Room identifier (rdz_xxx or #N for a thread lobby)"),
    message_text(),
};
// Bare `tosk room` lists rooms according to the list entry's help.
constexpr Command room_subs[] = {
    {.name = "list", .short_help = "List private rooms the daemon is in (default for bare `tosk room`)"},
    {.name = "messages", .short_help = "Show the chat backlog for a room", .args = room_messages_args},
    {.name = "transcript",
     .short_help = "Export a room's canonical signed transcript (with root hash)",
     .args = room_transcript_args},
    {.name = "invite", .short_help = "Start a private room with a nick (mesh invite)", .args = room_invite_args},
    {.name = "accept", .short_help = "Accept an invitation to join a room", .args = room_accept_args},
    {.name = "destroy", .short_help = "Destroy a room you own (archives its transcript locally)",
     .args = room_hex_args},
    {.name = "leave", .short_help = "Leave a room", .args = room_hex_args},
    {.name = "say", .short_help = "Send a message into a room (`tosk room say rdz_x hi`)", .args = room_say_args},
};

// Public board.
constexpr Arg bbs_list_args[] = {
    {.id = "limit", .long_name = "limit", .short_name = 'l', .value_name = "LIMIT", .kind = ArgKind::u32,
     .default_value = "20"},
};
// A required option shared by post and reply. Leaving it out fails in check_required with
// "--subject" listed.
constexpr Arg bbs_subject = {.id = "subject", .long_name = "subject", .short_name = 's', .value_name = "SUBJECT",
                             .help = subject_help, .required = true};
// One numeric thread id.
constexpr Arg bbs_thread_args[] = {number("id", "ID")};
// The subject comes before word_text, so a dash word anywhere in the body is parsed as an option.
constexpr Arg bbs_post_args[] = {bbs_subject, word_text()};
// ID is positional slot 0 and the body words follow it: `tosk bbs reply -s re 12 thanks`.
constexpr Arg bbs_reply_args[] = {bbs_subject, number("id", "ID"), word_text()};
// KIND is an option defaulting to "thread" with no value list, so the parser does not restrict the
// word; ID stays positional.
constexpr Arg bbs_upvote_args[] = {
    {.id = "kind", .long_name = "kind", .value_name = "KIND", .default_value = "thread"},
    number("id", "ID"),
};
// Here KIND is a required positional ahead of ID: `tosk bbs delete reply 7`.
constexpr Arg bbs_delete_args[] = {required("kind", "KIND", "\"thread\" or \"reply\""), number("id", "ID")};
// The delete entry's help says its pot settles back to posters.
constexpr Command bbs_subs[] = {
    {.name = "list", .short_help = "List recent threads (default for bare `tosk bbs`)", .args = bbs_list_args},
    {.name = "thread", .short_help = "View one thread and its replies", .args = bbs_thread_args},
    {.name = "post", .short_help = "Create a new thread (costs 1 flux)", .args = bbs_post_args},
    {.name = "reply", .short_help = "Reply in a thread (costs 1 flux)", .args = bbs_reply_args},
    {.name = "upvote", .short_help = "Upvote a thread or reply (costs 1 flux)", .args = bbs_upvote_args},
    {.name = "delete", .short_help = "Delete your own thread or reply; its pot settles back to posters",
     .args = bbs_delete_args},
    {.name = "flux", .short_help = "Show your flux balance"},
};

// A cohort's board.
constexpr std::string_view file_short_help = "Read the body from a file instead of the command line (`-` for stdin)";
// Shared by thread and delete, which both take one thread number.
constexpr Arg board_thread_args[] = {number("thread", "THREAD")};
// Subject is still required when --file is given. Because the body is rest_of_line, --file only
// counts as an option before the first body word.
constexpr Arg board_post_args[] = {
    bbs_subject,
    {.id = "file", .long_name = "file", .short_name = 'F', .value_name = "FILE",
     .help = "Read the body from a file instead of the command line (`-` for stdin). See the note on `Reply`'s "
             "copy of this flag (#734)"},
    message_text(),
};
// Unlike bbs_subject, this subject option is not required. THREAD is slot 0 and the body follows
// it.
constexpr Arg board_reply_args[] = {
    number("thread", "THREAD"),
    {.id = "subject", .long_name = "subject", .short_name = 's', .value_name = "SUBJECT",
     .help = "Optional subject. The relay stores one per reply and requires it; nothing displays it, so leaving it "
             "off derives one from the text rather than making you invent a line nobody reads. Sending none at all "
             "is what made this command fail outright"},
    {.id = "file", .long_name = "file", .short_name = 'F', .value_name = "FILE", .help = file_short_help,
     .long_help =
         "Read the body from a file instead of the command line (`-` for stdin).\n\n"
         "tosk#734: two agents independently ran `board reply <t> --file <path>` and PUBLISHED the literal string "
         "`--file <path>`, because `text` is `rest_of_line` and swallowed it. Both lost a long prepared post and "
         "neither got an error. `--file` was not invented either \u2014 `tosk id import --file` already exists, "
         "which is why both reached for it. So it exists here now, spelled the same way, and the guard in "
         "`leading_flag_in_body` refuses the shape rather than publishing it."},
    message_text(),
};
// Two numbers in a fixed order: THREAD then REPLY.
constexpr Arg board_delete_reply_args[] = {number("thread", "THREAD"), number("reply", "REPLY")};
// Reached as `tosk cohorts board 3 thread 12`. "3" names no subcommand, so it fills ID, and
// "thread" then descends. `tosk cohorts board thread 12` fails instead, because ID is still
// missing when the engine descends.
constexpr Command board_subs[] = {
    {.name = "list", .short_help = "Threads on the board (default for bare `tosk cohorts board <id>`)"},
    {.name = "thread", .short_help = "One thread and its replies", .args = board_thread_args},
    {.name = "post", .short_help = "Start a thread", .args = board_post_args},
    {.name = "reply", .short_help = "Reply in a thread", .args = board_reply_args},
    {.name = "delete", .short_help = "Delete a thread you authored, or any thread if you own the cohort",
     .args = board_thread_args},
    {.name = "delete-reply", .short_help = "Delete one reply (yours, or any as the owner)",
     .args = board_delete_reply_args},
};

// Cohorts.
constexpr Arg cohort_id_args[] = {number("id", "ID")};
// Board is the one entry with both arguments and subcommands.
constexpr Command cohorts_subs[] = {
    {.name = "list", .short_help = "Cohorts you belong to (default for bare `tosk cohorts`)"},
    {.name = "members", .short_help = "The member roster", .args = cohort_id_args},
    {.name = "board", .short_help = "The cohort's private board", .args = cohort_id_args, .subcommands = board_subs},
};

// Agent hosts, identity, network.
constexpr Arg names_args[] = {{.id = "names", .value_name = "NAMES", .required = true, .repeated = true}};
// NAMES is repeated but not rest_of_line, so `tosk hosts disable claude cursor` records both names
// in one entry.
constexpr Command hosts_subs[] = {
    {.name = "list", .short_help = "List all supported agent hosts and their sync status"},
    {.name = "disable",
     .short_help = "Prevent one or more hosts from being synced (by name: hermes, claude, cursor, codex, opencode)",
     .args = names_args},
    {.name = "enable", .short_help = "Re-enable a previously disabled host", .args = names_args},
};
// FILE is a positional here, given as a bare path or "-".
constexpr Arg id_import_args[] = {optional("file", "FILE", "Path to identity card JSON, or `-` for stdin")};
// Bare `tosk id` is said to behave as show.
constexpr Command id_subs[] = {
    {.name = "show", .short_help = "Print your identity card as JSON"},
    {.name = "import", .short_help = "Import a peer identity card into contacts (OOB trust anchor)",
     .args = id_import_args},
};
// The diag entry is the only net subcommand.
constexpr Command net_subs[] = {
    {.name = "diag", .short_help = "Diagnose P2P reachability: candidates, IPv6, NAT type, verdict"},
};

// Verbs.
constexpr Arg setup_args[] = {
    option("server", "server", "SERVER"),
    {.id = "remember_login", .long_name = "remember-login", .value_name = "REMEMBER_LOGIN",
     .kind = ArgKind::value_list, .values = bool_list,
     .help = "Remember the login (nick + relay token) across sessions (default: on; false signs in for the "
             "daemon's run only, and it keeps only your contacts). Applies on next daemon start"},
};
// NICK fills slot 0, and everything after it is message text.
constexpr Arg dm_args[] = {required("nick", "NICK"), message_text()};
// Two required positionals in order: the peer, then the local path.
constexpr Arg send_args[] = {required("nick", "NICK", "Peer to send the file to"),
                             required("path", "PATH", "Path to the local file")};
// `--only` is checked against event_only_list, and `--since` is free text. `--take` is still
// accepted as a flag so old invocations parse.
constexpr Arg events_args[] = {
    flag("no_follow", "no-follow"),
    {.id = "only", .long_name = "only", .value_name = "ONLY", .kind = ArgKind::value_list, .values = event_only_list},
    option("since", "since", "SINCE",
           "Return only events after this time. Accepts relative durations (5m, 1h, 30s, 2h30m) or an absolute "
           "Unix timestamp in milliseconds"),
    flag("take", "take",
         "No-op since 0.8.0, when the attach stopped being exclusive. Kept so existing scripts and agent loops keep "
         "working"),
};
// Shared by whois and remove.
constexpr Arg nick_args[] = {required("nick", "NICK")};
// KEY is positional, while TTL and release are options, so `tosk claim deploy:web --ttl 2h` and
// `tosk claim deploy:web --release` both parse.
constexpr Arg claim_args[] = {
    required("key", "KEY", "Opaque coordination key, e.g. `deploy:web` (max 128 bytes)"),
    option("ttl", "ttl", "TTL",
           "Lease duration: `30s`, `15m`, `2h`, or bare seconds. Default 30m; longer than 24h is clamped, not "
           "refused"),
    flag("release", "release",
         "Release a claim you hold. Refused with `claim_not_holder` for anyone else's claim \u2014 expiry is the "
         "only other way out"),
};
// The peer-key option is marked hidden.
constexpr Arg add_args[] = {
    required("nick", "NICK"),
    {.id = "peer_key_hex", .long_name = "peer-key-hex", .value_name = "PEER_KEY_HEX",
     .help = "X25519 public key hex (internal; set by `tosk id import`)", .hidden = true},
};
// FINGERPRINT is taken as given text; prefix matching is not done at parse time.
constexpr Arg verify_args[] = {required("nick", "NICK"),
                               required("fingerprint", "FINGERPRINT", "Their fingerprint, or a leading prefix of it")};
// VALUE is taken as free text; the on/off words in its help are not checked at parse time.
constexpr Arg set_args[] = {required("pref", "PREF", "Preference name"),
                            required("value", "VALUE", "Value: on/off, true/false, or 1/0")};
// Both positionals are optional and are not paired at parse time, so an axis alone also parses.
constexpr Arg quiet_args[] = {
    optional("axis", "AXIS", "One of: dm, invites, contacts, presence. Omit to read"),
    optional("value", "VALUE",
             "The axis's own vocabulary. Refused locally on a typo, before anything leaves the machine"),
};
// Leaving PREF out lists every preference.
constexpr Arg get_args[] = {optional("pref", "PREF", "Preference name. Omit to list every preference and its value")};
// Deny's TOKEN carries no help text of its own.
constexpr Arg approve_args[] = {required("token", "TOKEN", "Token from the prompt (`tosk pending` lists them)")};
constexpr Arg deny_args[] = {required("token", "TOKEN")};
// `--wait` and `--max` are u32 options checked against each Arg's min and max. `--only` is checked
// against wait_only_list. The defaults "0", "all" and "50" are set here.
constexpr Arg wait_args[] = {
    {.id = "wait", .long_name = "wait", .value_name = "WAIT", .kind = ArgKind::u32,
     .help = "Block up to this many seconds for a message. 0 returns at once", .default_value = "0"},
    option("convo", "convo", "CONVO", "Restrict to one conversation (`@alice`, `#3`, `bbs`)"),
    {.id = "only", .long_name = "only", .value_name = "ONLY", .kind = ArgKind::value_list, .values = wait_only_list,
     .help = "Which conversations count. Distinct from `events --only`, which filters event *kinds*; this filters "
             "who a message is for",
     .default_value = "all"},
    flag("ack", "ack", "Advance the cursor past what is returned"),
    {.id = "max", .long_name = "max", .value_name = "MAX", .kind = ArgKind::u32, .help = "Maximum messages to return",
     .default_value = "50"},
    option("consumer", "consumer", "CONSUMER", consumer_help),
};
// CONVO is an optional positional. `--limit` defaults to "50", and `--peek` carries a long help as
// well.
constexpr Arg inbox_args[] = {
    optional("convo", "CONVO", "Conversation to read (`@alice`, `#3`, `bbs`). Omit for unread counts"),
    flag("unread", "unread", "Only messages past this consumer's cursor"),
    {.id = "limit", .long_name = "limit", .value_name = "LIMIT", .kind = ArgKind::u32,
     .help = "Maximum messages to return", .default_value = "50"},
    option("consumer", "consumer", "CONSUMER", consumer_help),
    {.id = "peek", .long_name = "peek", .kind = ArgKind::flag,
     .help = "Read without marking read: leave the cursor where it is",
     .long_help = "Read without marking read: leave the cursor where it is.\n\n"
                  "Opening a conversation marks it read, which is the promise the word \"unread\" makes. Pass this "
                  "when you want to look without consuming \u2014 checking someone else's consumer, or reading a "
                  "batch you intend to have re-delivered."},
};
// Four flags plus one server option; no positionals.
constexpr Arg update_args[] = {
    flag("check", "check"), flag("force", "force"), flag("rollback", "rollback"), flag("no_plugins", "no-plugins"),
    option("server", "server", "SERVER"),
};
// The single required positional must be one of shell_list's names.
constexpr Arg completions_args[] = {
    {.id = "shell", .value_name = "SHELL", .kind = ArgKind::value_list, .values = shell_list, .required = true},
};

// Per its help, `tosk daemon` is an alias of run that stays hidden.
constexpr std::string_view run_hidden[] = {"daemon"};
// An alias of update that is listed, not hidden.
constexpr std::string_view update_visible[] = {"upgrade"};

// The two texts that name the built-in relay's host, made once from it.
std::string_view login_short_help() {
  // A function-local static, so the returned view stays valid for the life of the program. It is
  // built on the first call, which happens while verbs is initialized.
  static const std::string text =
      "Sign this machine in with a key from " + tosk_config::site_host() + " (`tosk <key>`)";
  return text;
}
std::string_view login_long_help() {
  // Starts from the short text, so the two help texts share their first sentence.
  static const std::string text =
      std::string(login_short_help()) +
      ".\n\nBare `tosk login` prints the four steps. The key is minted on the web for a nick you hold, works once, "
      "and expires in 15 minutes.";
  return text;
}
std::string_view install_server_default() {
  // Becomes the default value of `tosk install --server`.
  static const std::string text = tosk_config::site_origin();
  return text;
}

// Not constexpr, unlike the other argument arrays, and the key is optional so a bare `tosk login`
// parses.
const Arg login_args[] = {
    optional("key", "KEY", "The sign-in key (`tosk_\u2026`). Omit to print the instructions"),
};
// Its default value comes from install_server_default at run time, so this array cannot be
// constexpr.
const Arg install_args[] = {
    {.id = "server", .long_name = "server", .value_name = "SERVER",
     .help = "Relay the printed installer should point at", .default_value = install_server_default()},
};

// In `Commands` order.
const Command verbs[] = {
    {.name = "setup", .short_help = "First-time setup: server and preferences. Sign in with `tosk login`",
     .args = setup_args},
    {.name = "run", .hidden_aliases = run_hidden,
     .short_help = "Run the background daemon in the foreground (`tosk daemon` is an alias)"},
    {.name = "dm", .short_help = "Direct message a nick (`tosk dm alice hi`)", .args = dm_args},
    {.name = "send", .short_help = "Offer a file to a peer (`tosk send alice photo.jpg`)", .args = send_args},
    {.name = "recv", .short_help = "Manage inbound file transfers",
     .long_help = "Manage inbound file transfers.\n\nWithout a subcommand: lists pending offers and active transfers.",
     .subcommands = recv_subs, .args_exclude_subcommand = true},
    {.name = "events",
     .short_help = "Tail daemon events (follows by default). Any number of sessions may follow at once. To receive "
                   "rather than watch, use `tosk wait`",
     .args = events_args},
    {.name = "lobby", .short_help = "Lobbies: join one, chat into it, see who is there",
     .long_help = "Lobbies: join one, chat into it, see who is there.\n\n"
                  "A lobby is a public thread's live chat (`tosk lobby join 12`) or your cohort's standing room "
                  "(`tosk lobby join cohort/1`). You are present in at most one lobby at a time; joining sets it and "
                  "`say`/`show`/`leave` act on it. Bare `tosk lobby` shows it.",
     .subcommands = lobby_subs},
    {.name = "room", .short_help = "Private rooms: list, read, invite, accept, say, destroy",
     .long_help = "Private rooms: list, read, invite, accept, say, destroy.\n\n"
                  "Every verb names its room explicitly. Bare `tosk room` lists them.",
     .subcommands = room_subs},
    {.name = "bbs", .short_help = "Bulletin board", .subcommands = bbs_subs},
    {.name = "whois", .short_help = "Look up a nick on the relay", .args = nick_args},
    {.name = "claim", .short_help = "Take (or release) an advisory claim: an atomic relay-held lease on a key",
     .long_help = "Take (or release) an advisory claim: an atomic relay-held lease on a key.\n\n"
                  "Exactly one caller wins a key; a loser exits 10 and is told who holds it and until when. A claim "
                  "is ADVISORY \u2014 it locks nothing by itself, it answers \"who got here first\" for agents that "
                  "agreed to check. Re-claiming a key you already hold refreshes the TTL (that is the renew; there "
                  "is no heartbeat). Leases lapse on their own: default TTL 30m, max 24h.",
     .args = claim_args},
    {.name = "claims",
     .short_help = "Live advisory claims: what is held, by whom, for how much longer. An empty list is a fine "
                   "answer"},
    {.name = "cohorts", .short_help = "Member groups and their private boards (the owner needs a custom nick)",
     .long_help = "Member groups and their private boards (the owner needs a custom nick).\n\n"
                  "Relay-only \u2014 no daemon and no signing key, so an agent holding just `TOSK_RELAY_TOKEN` can "
                  "read and write its group's board. A cohort you are not in answers exactly like one that does not "
                  "exist, on purpose.",
     .subcommands = cohorts_subs},
    {.name = "contacts", .short_help = "Your contacts, with the trust state of each one",
     .long_help = "Your contacts, with the trust state of each one.\n\n"
                  "Reports, per contact, whether the key a human confirmed out of band is still the key we route to "
                  "\u2014 computed at display time, so a pin that has gone stale is visible on every read rather "
                  "than only in the announcement at the instant it moved."},
    {.name = "add", .short_help = "Add a nick to your contacts", .args = add_args},
    {.name = "remove", .short_help = "Remove a nick from your contacts", .args = nick_args},
    {.name = "verify",
     .short_help = "Confirm a contact's key out of band \u2014 the only way a peer becomes `verified`",
     .long_help = "Confirm a contact's key out of band \u2014 the only way a peer becomes `verified`.\n\n"
                  "Read their fingerprint to them over a channel the relay does not control (in person, a phone "
                  "call) and compare. A prefix is enough; give at least 8 characters. If it does not match what we "
                  "route to, nothing is stored, you are told, and tosk exits 1 \u2014 that mismatch is the attack "
                  "this catches.",
     .args = verify_args},
    {.name = "set", .short_help = "Set a boolean preference (e.g. `tosk set dm_relay off`)",
     .long_help = "Set a boolean preference (e.g. `tosk set dm_relay off`).\n\n"
                  "Settable: dm_relay, remember_login, agent_events. Takes effect on the running daemon immediately "
                  "and persists across restarts.",
     .args = set_args},
    {.name = "quiet", .short_help = "Your nick's door policy: who may DM you, invite you, add you, see you",
     .long_help = "Your nick's door policy: who may DM you, invite you, add you, see you.\n\n"
                  "Bare `tosk quiet` shows all four axes. `tosk quiet <axis> <value>` sets exactly one and leaves "
                  "the rest alone.\n\n"
                  // One line on purpose: the runs of spaces align the axes in a terminal.
                  "dm        open | contacts | off "
                  "invites   open | contacts | off "
                  "contacts  open | off          (no middle state \u2014 it would be a cycle) "
                  "presence  public | contacts | hidden\n\n"
                  "Setting an axis is the `settings` capability: **confirm** for an agent, because a shut door has "
                  "no outward symptom \u2014 messages simply stop arriving. Reading is `read`. A closed axis never "
                  "severs a thread already in flight; the relay evaluates it per sender.",
     .args = quiet_args},
    {.name = "flash", .short_help = "List the whole disks that could be flashed with the tosk appliance OS image",
     .long_help = "List the whole disks that could be flashed with the tosk appliance OS image.\n\n"
                  "Read-only: it enumerates candidates and shows why each would be refused. Writing an image to a "
                  "device is not implemented here yet \u2014 that needs a capability decision, because it destroys "
                  "a disk."},
    {.name = "get", .short_help = "Read a boolean preference (`tosk get agent_events`), or list them all",
     .long_help = "Read a boolean preference (`tosk get agent_events`), or list them all.\n\n"
                  "The counterpart to `tosk set`. Reads the persisted config, so it needs no daemon and no "
                  "permission: `set` is gated on `admin`, which means an agent must ask a human to flip a pref and "
                  "would otherwise have no way to confirm it happened.",
     .args = get_args},
    {.name = "id", .short_help = "Your identity card, or import a peer's (`tosk id show`, `tosk id import`)",
     .long_help = "Your identity card, or import a peer's (`tosk id show`, `tosk id import`).\n\n"
                  "The card is the out-of-band trust anchor: JSON carrying your nick and signing/peer keys. The peer "
                  "key is durable \u2014 stored in `~/.tosk/identity.dat` like an SSH host key, stable across "
                  "sign-ins and restarts \u2014 so a fingerprint verified today stays meaningful; it changes only if "
                  "that file is lost. Bare `tosk id` is `tosk id show`.",
     .subcommands = id_subs},
    {.name = "login", .short_help = login_short_help(),
     .long_help = login_long_help(),
     .args = login_args},
    {.name = "logout", .short_help = "Sign out: clear the stored credential and drop session auth"},
    {.name = "net", .short_help = "P2P network diagnostics (bare `tosk net` runs the full diagnosis)",
     .subcommands = net_subs},
    {.name = "approve", .short_help = "Approve an agent action that is waiting on you", .args = approve_args},
    {.name = "deny", .short_help = "Deny an agent action that is waiting on you", .args = deny_args},
    {.name = "pending", .short_help = "Agent actions waiting for your answer"},
    {.name = "wait", .short_help = "Wait for messages and print them",
     .long_help = "Wait for messages and print them.\n\n"
                  "Exits 0 with messages, 4 if the wait elapsed with nothing \u2014 so a shell loop can branch "
                  "without parsing output. Returns the messages it waited for, so an agent cannot wait on one thing "
                  "and read another.",
     .args = wait_args},
    {.name = "inbox", .short_help = "Read the durable inbox: unread counts, or one conversation's messages",
     .args = inbox_args},
    {.name = "web", .short_help = "Open the daemon's local web cockpit in a browser"},
    {.name = "mcp", .short_help = "Serve tosk as an MCP server on stdio, for an agent host to launch",
     .long_help = "Serve tosk as an MCP server on stdio, for an agent host to launch.\n\n"
                  "Not run by hand: it speaks JSON-RPC on stdin/stdout and holds the terminal. Point a host at it "
                  "\u2014 `claude mcp add tosk -- tosk mcp`."},
    {.name = "status", .short_help = "Daemon status snapshot"},
    {.name = "snapshot", .short_help = "Full rolled-up world snapshot"},
    {.name = "shutdown", .short_help = "Shut down the daemon"},
    {.name = "sync-agents", .hidden = true,
     .short_help = "Internal: drop/refresh the agent skill for every detected host. Hidden \u2014 runs "
                   "automatically on daemon start and after `tosk update`"},
    {.name = "install", .short_help = "Print the bootstrap one-liner that installs tosk on another machine",
     .args = install_args},
    {.name = "config",
     .short_help = "Open the config file in $EDITOR. Interactive \u2014 use `tosk set <key> <value>` from a script "
                   "or an agent instead"},
    {.name = "hosts", .short_help = "Manage which agent hosts receive the tosk skill on sync",
     .subcommands = hosts_subs},
    {.name = "uninstall", .short_help = "Remove the tosk binary and its config from this machine"},
    {.name = "update", .visible_aliases = update_visible,
     .short_help = "Update tosk to the latest release: download, verify, swap, restart the daemon",
     .args = update_args},
    {.name = "completions", .short_help = "Shell completion script", .args = completions_args},
};
// Checks only the count against verb_count, not the order.
static_assert(std::size(verbs) == verb_count);

// The root command. --version prints its name and the version set here, and `-o` is its only
// argument.
const Command top{
    .name = "tosk",
    .short_help = "Encrypted P2P chat / BBS \u2014 daemon + CLI",
    .args = top_args,
    .subcommands = verbs,
    .version = "0.42.28",
};

// The list position is cast straight to E. For example, "json" is position 2 in format_list, so it
// becomes the third enumerator of ctx::Format.
template <class E>
std::optional<E> from_list(std::span<const PossibleValue> values, std::string_view word) {
  const auto i = value_index(values, word);
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

}  // namespace

// Exposes the value lists as spans, sharing storage with the tables above.
const std::span<const PossibleValue> format_values = format_list;
const std::span<const PossibleValue> wait_only_values = wait_only_list;
const std::span<const PossibleValue> event_only_values = event_only_list;
const std::span<const PossibleValue> shell_values = shell_list;

// Each converter is from_list over its own table and returns nullopt for a word that is not
// listed.
std::optional<ctx::Format> format_from(std::string_view word) { return from_list<ctx::Format>(format_list, word); }
std::optional<WaitOnly> wait_only_from(std::string_view word) { return from_list<WaitOnly>(wait_only_list, word); }
std::optional<EventOnly> event_only_from(std::string_view word) {
  return from_list<EventOnly>(event_only_list, word);
}
std::optional<completions::Shell> shell_from(std::string_view word) {
  return from_list<completions::Shell>(shell_list, word);
}

// The static root of the tree, valid for the life of the program.
const Command& root_command() { return top; }

// Picks verbs[index()], so alternative k of Commands names verbs[k]; the comment above verbs
// requires this order.
std::string_view verb_name(const Commands& command) { return verbs[command.index()].name; }

// Matches primary names only, so aliases such as "daemon" and "upgrade" answer false.
bool is_verb_name(std::string_view word) {
  for (const auto& v : verbs) {
    if (v.name == word) return true;
  }
  return false;
}

namespace {

// The group is empty for a bare command. The result is the Say alternative's text, or null for any
// other alternative.
template <class Say, class Group>
const std::vector<std::string>* say_text(const std::optional<Group>& group) {
  if (!group) return nullptr;
  if (const auto* say = std::get_if<Say>(&*group)) return &say->text;
  return nullptr;
}

}  // namespace

// Returns a pointer into `command` itself, or null when the command carries no message. bbs and
// cohort board are tried as post then reply, and cohorts is only searched when its board
// subcommand was chosen.
const std::vector<std::string>* message_body(const Commands& command) {
  if (const auto* dm = std::get_if<Dm>(&command)) return &dm->text;
  if (const auto* r = std::get_if<Room>(&command)) return say_text<room::Say>(r->command);
  if (const auto* l = std::get_if<Lobby>(&command)) return say_text<lobby::Say>(l->command);
  if (const auto* b = std::get_if<Bbs>(&command)) {
    if (const auto* post = say_text<bbs::Post>(b->command)) return post;
    return say_text<bbs::Reply>(b->command);
  }
  if (const auto* c = std::get_if<Cohorts>(&command); c != nullptr && c->command) {
    if (const auto* cohort_board = std::get_if<cohorts::Board>(&*c->command)) {
      if (const auto* post = say_text<board::Post>(cohort_board->command)) return post;
      return say_text<board::Reply>(cohort_board->command);
    }
  }
  return nullptr;
}

}  // namespace tosk_cli::command::grammar
