/*
 * Gathers the text of a board post from inline words, from a file, or from standard input. When a
 * reply has no subject, one is cut from its body.
 */
#include "tosk_cli/board_input.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tosk_protocol/display.h"

namespace tosk_cli::dispatch {

// Words are separated by one space with none at either end; an empty list gives an empty string.
std::string join_words(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

tosk_protocol::Result<std::string> board_body(const std::optional<std::string>& file,
                                              std::span<const std::string> words) {
  // Without --file, the inline words are used as they are, even when there are none; the blank
  // check below applies only to file or stdin text.
  if (!file) return join_words(words);
  if (!words.empty())
    return tosk_protocol::fail("usage",
                               "--file and inline text are both set; pass one or the other, so it is unambiguous what "
                               "gets posted");
  std::string text;
  // "-" reads standard input through to end of file; any other value is a path read as raw bytes.
  if (*file == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    if (std::cin.bad()) return tosk_protocol::fail("io", std::string("reading the post body from stdin: ") + std::strerror(errno));
    text = ss.str();
  } else {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return tosk_protocol::fail("io", "reading the post body from " + *file + ": " + std::strerror(errno));
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Whitespace-only content is refused as well as truly empty content.
  if (blank(text)) return tosk_protocol::fail("empty", *file + " is empty \xE2\x80\x94 nothing to post");
  return text;
}

BoardReply board_reply(std::optional<std::string> subject, std::int64_t cohort, std::int64_t thread,
                       std::string body) {
  if (!subject) {
    // A body of up to 140 bytes becomes the subject whole. A longer one is cut at whole UTF-8
    // sequences to at most 137 bytes, plus "...". For example, 200 ASCII bytes give their first
    // 137 bytes followed by "...", which is 140 bytes.
    if (body.size() <= 140) {
      subject = body;
    } else {
      std::size_t cut = 0;
      while (cut < body.size()) {
        char32_t cp = 0;
        std::size_t n = tosk_protocol::utf8_sequence(body, cut, cp);
        if (n == 0) n = 1;  // a stray byte counts as one character
        if (cut + n > 137) break;
        cut += n;
      }
      subject = body.substr(0, cut) + "...";
    }
  }
  return BoardReply{std::move(*subject), std::move(body), cohort, thread};
}

}  // namespace tosk_cli::dispatch
