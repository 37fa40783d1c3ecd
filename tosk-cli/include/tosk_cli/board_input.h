// The text of a cohort board post or reply: from a file, standard input
// ("-") or the words given, and a reply's subject derived from it. Reads
// standard input or one file; otherwise pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tosk_protocol/error.h"

namespace tosk_cli::dispatch {

// The words as one text, single spaces between them.
std::string join_words(std::span<const std::string> words);

// The words joined by spaces without a file; with one, its text as read,
// refused when empty or only white space, or when words were given too.
tosk_protocol::Result<std::string> board_body(const std::optional<std::string>& file,
                                              std::span<const std::string> words);

struct BoardReply {
  std::string subject;
  std::string body;
  std::int64_t cohort = 0;
  std::int64_t thread = 0;
};

// Without a subject: the body when at most 140 bytes, else its longest
// prefix of at most 137 bytes ending on a character boundary and "...".
BoardReply board_reply(std::optional<std::string> subject, std::int64_t cohort, std::int64_t thread,
                       std::string body);

}  // namespace tosk_cli::dispatch
