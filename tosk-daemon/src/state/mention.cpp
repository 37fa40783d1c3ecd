/*
 * Decides whether an event mentions the user's nick: searchable_text picks the text of chat,
 * board, system and invite events, fold_case lowers ASCII and two further signs, and mentions
 * looks for the folded nick as a whole word.
 */
#include "tosk_daemon/state/mention.h"

#include <type_traits>

namespace tosk_daemon::state::mention {

namespace wire = tosk_protocol::wire;

std::optional<std::string_view> searchable_text(const wire::WireEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wire::ev::PeerMessage> || std::is_same_v<E, wire::ev::Dm>) {
          return std::string_view(e.value.text);
        } else if constexpr (std::is_same_v<E, wire::ev::BbsPost> ||
                             std::is_same_v<E, wire::ev::BbsReply>) {
          return std::string_view(e.value.text);
        } else if constexpr (std::is_same_v<E, wire::ev::CohortBoardPost>) {
          return std::string_view(e.thread.text);
        } else if constexpr (std::is_same_v<E, wire::ev::CohortBoardReply>) {
          return std::string_view(e.reply.text);
        } else if constexpr (std::is_same_v<E, wire::ev::System>) {
          return std::string_view(e.value.msg);
        } else if constexpr (std::is_same_v<E, wire::ev::RoomInvite>) {
          return std::string_view(e.text);
        } else {
          // Other event kinds have no searched text, so they never mention anyone.
          return std::nullopt;
        }
      },
      event.value);
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Folding works byte by byte: only ASCII A to Z and the two signs below change, and other
  // non-ASCII bytes pass through, so letters outside ASCII match only in their exact case.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      // Skips the sign's two remaining bytes.
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
      // This two-byte sign folds to three bytes, so offsets in the folded text do not line up with
      // the input; mentions uses offsets only within its folded copies.
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Non-ASCII bytes are never word bytes, so a nick right beside one still counts as a whole word.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool mentions(std::string_view text, std::string_view nick) {
  // An empty nick would match everywhere, so it never counts as mentioned.
  if (nick.empty()) return false;
  const std::string hay = fold_case(text);
  const std::string needle = fold_case(nick);
  // Moving on by one byte also finds overlapping matches: in "bobob" with nick "bob", the match at
  // 0 is followed by one at 2.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    // With nick "ann", "@ann!" matches because '@' and '!' are not word bytes, while "annie" does
    // not, as 'i' follows.
    const bool free_before = at == 0 || !is_word_byte(hay[at - 1]);
    const std::size_t end = at + needle.size();
    const bool free_after = end == hay.size() || !is_word_byte(hay[end]);
    if (free_before && free_after) return true;
  }
  return false;
}

bool event_mentions(const wire::WireEvent& event, std::string_view nick) {
  auto text = searchable_text(event);
  return text && mentions(*text, nick);
}

}  // namespace tosk_daemon::state::mention
