/*
 * Builds the error answers and notice texts for outgoing direct messages that were not sent, were
 * refused, or could not be kept on disk. Each helper pairs a fixed error code with a sentence that
 * names the nick and, where given, the item being sent.
 */
#include "tosk_daemon/outgoing/answers.h"

#include <fmt/format.h>

#include "tosk_protocol/display.h"

namespace tosk_daemon::outgoing {

cmd::CmdErr forged_grant_err(const std::string& nick, std::string_view item) {
  return cmd::CmdErr("prekey_grant_rejected",
                     fmt::format("the relay offered a prekey bundle for {} that is not signed by their device's key "
                                 "— {} NOT sent. This is not an offline peer: sending anyway would have dropped "
                                 "forward secrecy for a message the relay keeps for 30 days.",
                                 nick, item));
}

// The nick is formatted in twice: once as the offline recipient, and once among the causes the
// relay reports the same way. `seconds` is the wait that ran out, so 5 gives "within 5s".
std::string mailbox_timeout_msg(const std::string& nick, long seconds) {
  return fmt::format("{} is offline and the relay did not confirm queueing within {}s — not sent. If {} has blocked "
                     "you, has quiet mode on, or is not known to this relay, the relay reports all three as this "
                     "same generic error by design; they cannot be told apart from here.",
                     nick, seconds, nick);
}

cmd::CmdErr peer_offline_err(const std::string& nick) {
  // The text always names a 5s wait, under the code "peer_offline".
  return cmd::CmdErr("peer_offline", mailbox_timeout_msg(nick, 5));
}

cmd::CmdErr no_key_err(const std::string& nick, std::string_view item) {
  return cmd::CmdErr("no_peer_key",
                     fmt::format("could not reach {} directly and no encryption key is known for them (they may be "
                                 "offline) — {} not sent rather than relaying it in the clear",
                                 nick, item));
}

cmd::CmdErr unreachable_err(const std::string& nick, std::string_view item) {
  return cmd::CmdErr("p2p_unreachable",
                     fmt::format("could not reach {} directly and DM relay is off — {} not sent", nick, item));
}

// A "mailbox_full" refusal is returned unchanged. Any other keeps its code, and its message is
// prefixed with the nick and "not sent".
cmd::CmdErr refused_err(const std::string& nick, const cmd::CmdErr& why) {
  if (why.code == "mailbox_full") return why;
  return cmd::CmdErr(why.code, fmt::format("the relay refused the message to {} — not sent: {}", nick, why.message));
}

cmd::CmdErr unanswered_err(const std::string& nick) {
  return cmd::CmdErr("not_answered", fmt::format("the daemon stopped before it could say what became of the message "
                                                 "to {}; it is kept on disk and goes again at the next start",
                                                 nick));
}

// It starts with a comma so it can be appended to another answer's text. `them` goes in as given,
// while the nick is escaped for display.
std::string once_clause(const std::string& nick, std::string_view them) {
  return fmt::format(", once: {} not sent again if lost ({}'s device has not acknowledged a message of yours through "
                     "the relay yet, or it could not be kept on disk)",
                     them, tosk_protocol::escape_display(nick));
}

// The nick is escaped for display, and `why` goes in as given, for example a file error's message.
std::string not_kept_text(const std::string& nick, const std::string& why) {
  return fmt::format("your message to {} could not be kept on disk ({}): it is sent once, and if it is lost on its "
                     "way it cannot be sent again",
                     tosk_protocol::escape_display(nick), why);
}

}  // namespace tosk_daemon::outgoing
