/*
 * Parses a command line against a constant tree of Command and Arg descriptions and yields either
 * a Matches tree or a ParseExit carrying an exit code and text. Parser reads the words after the
 * program path and keeps one Level for the command currently being filled. When a word names a
 * subcommand, that Level is swapped for a fresh one and a child Matches is hung under the parent,
 * so the result mirrors the chosen path. Options are looked up through options_in_scope(path_),
 * and positionals fill in declaration order. A rest_of_line positional turns every later word into
 * literal text. Usage errors end with code 2 plus usage and a hint, and help or version ends with
 * code 0 plus a page.
 */
#include "tosk_cli/command/engine.h"

#include <charconv>
#include <set>

#include "command/help.h"
#include "tosk_protocol/codec/reader.h"

namespace tosk_cli::command {

namespace {

// Appended after the usage text in every fail() message.
constexpr std::string_view hint = "\nFor more information, try '--help'.\n";

// A lone "-" is not an option word, so it reaches the positional path and can serve as a value
// such as a stdin marker.
bool is_option_word(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

// Goes through shown_word, so any word quoted in an error is masked the same way as everywhere
// else.
std::string in_quotes(std::string_view word) { return "'" + shown_word(word) + "'"; }

// One command level being read.
struct Level {
  // The command whose args and subcommands this level reads against.
  const Command* cmd;
  // Points into the Matches tree that run() owns through `top` and its `sub` chain; a Level never
  // owns it.
  Matches* matches;
  std::size_t positional = 0;  // index among the command's positionals
  // Set once a repeated positional has its first word, so later words append to that entry instead
  // of opening a new one.
  bool positional_filled = false;
  // Set by any recorded option or positional; args_exclude_subcommand uses it to refuse a
  // subcommand after arguments.
  bool any_arg = false;
  // Set by the first "--"; after it, no word is read as an option or a subcommand.
  bool options_ended = false;
  // Set when a rest_of_line positional takes its first word; every word after that is copied
  // verbatim.
  bool text_mode = false;
  // Ids already given at this level; record() uses it to refuse duplicates and check_required()
  // uses it to find missing arguments.
  std::set<std::string_view> seen;
};

// Holds the words, the displayed program name and path_, the chain of commands entered so far
// (root first), which usage, help and option lookup all read.
class Parser {
 public:
  // args_ is a span, so the caller's strings must outlive the Parser; words copied into Matches
  // are owned strings.
  Parser(const Command& root, std::span<const std::string> args)
      : args_(args), bin_(program_name(root, args)) {
    path_.push_back(&root);
  }

  // Drives the whole parse word by word; helpers advance `i` themselves when an option consumes
  // the following word as its value.
  std::expected<Matches, ParseExit> run() {
    Matches top;
    top.name = path_.front()->name;
    Level level{path_.front(), &top};
    // Index 0 is the program path, used only by program_name for bin_.
    std::size_t i = 1;
    while (i < args_.size()) {
      const std::string& w = args_[i++];
      // This check comes before the "--" and option checks, so both are kept as text here.
      // given.back() is the rest_of_line entry, because positional() pushed it last and nothing
      // records after text_mode is set.
      if (level.text_mode) {
        level.matches->given.back().words.push_back(w);
        continue;
      }
      // The slot is looked up before the word is classified; a rest_of_line slot lets unknown dash
      // words become the first text word instead of an error.
      const Arg* slot = next_positional(level);
      const bool text_slot = slot != nullptr && slot->rest_of_line;
      // Only the first "--" is consumed; a later one fails this check and falls through as an
      // ordinary positional word.
      if (!level.options_ended && w == "--") {
        level.options_ended = true;
        continue;
      }
      if (!level.options_ended && is_option_word(w)) {
        bool as_text = false;
        auto r = w.starts_with("--") ? long_option(level, w, i, text_slot, as_text)
                                     : short_cluster(level, w, i, text_slot, as_text);
        if (!r) return std::unexpected(std::move(r.error()));
        // When as_text is set, control skips the subcommand branch and reaches positional(), which
        // stores the dash word as the first message word.
        if (!as_text) continue;
      } else if (!level.options_ended && level.cmd->has_subcommands()) {
        if (w == help_command_name) return help_command(i);
        if (const Command* sub = find_sub(*level.cmd, w)) {
          // For a command marked args_exclude_subcommand, `CMD --x sub` fails and names the first
          // argument already given.
          if (level.cmd->args_exclude_subcommand && level.any_arg) {
            return fail("the subcommand " + in_quotes(sub->name) + " cannot be used with " + first_given(level));
          }
          // The parent's required arguments are checked here, on descent, because its Level (and
          // its seen set) is replaced on the next line. For example, `tosk cohorts board thread
          // 12` fails here with ID missing.
          if (auto missing = check_required(level); !missing) return std::unexpected(std::move(missing.error()));
          level.matches->sub = std::make_unique<Matches>();
          level.matches->sub->name = sub->name;
          path_.push_back(sub);
          // The new Level starts with positional 0, an empty seen set and no "--" seen.
          level = Level{sub, level.matches->sub.get()};
          continue;
        }
      }
      if (auto r = positional(level, slot, w); !r) return std::unexpected(std::move(r.error()));
    }
    // Only the deepest level is checked here; every parent was checked when it was left.
    if (auto missing = check_required(level); !missing) return std::unexpected(std::move(missing.error()));
    // A command with subcommands that ends without one fails unless it is marked
    // subcommand_optional.
    if (level.cmd->has_subcommands() && !level.cmd->subcommand_optional && !level.matches->sub) {
      return fail("'" + command_words() + "' requires a subcommand but one was not provided");
    }
    return top;
  }

 private:
  // Exit code 2; the message goes in the third field (error text), and the page field stays empty.
  // Usage is shown for the current path_.
  std::unexpected<ParseExit> fail(std::string message) const {
    return std::unexpected(
        ParseExit{2, {}, "error: " + message + "\n\n" + usage_text(path_, bin_) + std::string(hint)});
  }

  // For bin_ "tosk" and path root → cohorts → board, this gives "tosk cohorts board".
  std::string command_words() const {
    std::string out = bin_;
    for (std::size_t i = 1; i < path_.size(); ++i) out += " " + std::string(path_[i]->name);
    return out;
  }

  // Returns the first subcommand whose answers_to accepts the word, or nullptr.
  static const Command* find_sub(const Command& cmd, std::string_view w) {
    for (const auto& sub : cmd.subcommands) {
      if (sub.answers_to(w)) return &sub;
    }
    return nullptr;
  }

  // Counts only positional args and returns the one at level.positional. For `room say`, index 0
  // is ROOM_ID and index 1 is TEXT. It returns nullptr once every slot is used.
  static const Arg* next_positional(const Level& level) {
    std::size_t n = 0;
    for (const auto& a : level.cmd->args) {
      if (!a.positional()) continue;
      if (n++ == level.positional) return &a;
    }
    return nullptr;
  }

  // Prefers options in scope, in their order, then this command's own args. "an argument" is the
  // fallback when nothing recorded is found.
  std::string first_given(const Level& level) const {
    for (const Arg* a : options_in_scope(path_)) {
      if (level.seen.contains(a->id)) return in_quotes(arg_display(*a));
    }
    for (const auto& a : level.cmd->args) {
      if (level.seen.contains(a.id)) return in_quotes(arg_display(a));
    }
    return "an argument";
  }

  // Gathers every missing required argument into one message, one per indented line, rather than
  // stopping at the first.
  std::expected<void, ParseExit> check_required(const Level& level) const {
    std::string missing;
    for (const auto& a : level.cmd->args) {
      if (a.required && !level.seen.contains(a.id)) missing += "\n  " + arg_display(a);
    }
    if (missing.empty()) return {};
    return fail("the following required arguments were not provided:" + missing);
  }

  // Checks a word against the argument's kind.
  std::expected<void, ParseExit> check_value(const Arg& arg, std::string_view w) const {
    // Built up front and shared by every failing case below.
    const std::string what = "invalid value " + in_quotes(w) + " for " + in_quotes(arg_display(arg));
    switch (arg.kind) {
      case ArgKind::flag:
      case ArgKind::text:
        return {};
      case ArgKind::u32: {
        const auto n = to_u32(w);
        // Both bounds are inclusive, and a word that to_u32 cannot parse fails the same way.
        if (!n || *n < arg.min || *n > arg.max) {
          return fail(what + ": expected a whole number from " + std::to_string(arg.min) + " to " +
                      std::to_string(arg.max));
        }
        return {};
      }
      case ArgKind::i64:
        // The range quoted is the full std::int64_t range, the same as to_i64 accepts.
        if (!to_i64(w)) return fail(what + ": expected a whole number from -9223372036854775808 to 9223372036854775807");
        return {};
      case ArgKind::value_list: {
        if (value_index(arg.values, w)) return {};
        std::string names;
        // Lists the names in declaration order, separated by ", ", so the error shows every
        // accepted word.
        for (const auto& v : arg.values) names += (names.empty() ? "" : ", ") + std::string(v.name);
        return fail(what + "\n  [possible values: " + names + "]");
      }
    }
    // Reached only for a kind with no case above; such a word is accepted.
    return {};
  }

  // The duplicate check runs before validation, so giving an invalid value twice reports the
  // duplicate. A flag is stored as one empty word, which lets value_of report it as present.
  std::expected<void, ParseExit> record(Level& level, const Arg& arg, std::string_view value) {
    if (level.seen.contains(arg.id)) {
      return fail("the argument " + in_quotes(arg_display(arg)) + " cannot be used multiple times");
    }
    if (auto ok = check_value(arg, value); !ok) return ok;
    level.seen.insert(arg.id);
    level.any_arg = true;
    level.matches->given.push_back({arg.id, {std::string(value)}});
    return {};
  }

  // Help and version end the parse with their page.
  std::optional<ParseExit> builtin(const Arg& arg, bool long_form) const {
    // Matches by address, so only the help_arg and version_arg objects themselves count. A long
    // form (`--help`) gives the long page and `-h` gives the short one.
    if (&arg == &help_arg) return ParseExit{0, help_page(path_, bin_, long_form), {}};
    if (&arg == &version_arg) {
      return ParseExit{0, std::string(path_.front()->name) + " " + std::string(path_.front()->version) + "\n", {}};
    }
    return std::nullopt;
  }

  // Scans options_in_scope(path_) and returns the first match. An empty long name or a zero short
  // name leaves that key unused, so callers search by one key at a time.
  const Arg* find_option(std::string_view long_name, char short_name) const {
    for (const Arg* a : options_in_scope(path_)) {
      if (!long_name.empty() && a->long_name == long_name) return a;
      if (short_name != 0 && a->short_name == short_name) return a;
    }
    return nullptr;
  }

  // The word after an option, as its value; a word that looks like an
  // option is not taken.
  std::expected<std::string_view, ParseExit> next_value(const Arg& arg, std::size_t& i) const {
    // `--since -5m` fails here because "-5m" looks like an option, but a lone "-" is accepted as a
    // value. On success `i` moves past the value word.
    if (i >= args_.size() || is_option_word(args_[i])) {
      return fail("a value is required for " + in_quotes(arg_display(arg)) + " but none was supplied");
    }
    return std::string_view(args_[i++]);
  }

  std::expected<void, ParseExit> long_option(Level& level, const std::string& w, std::size_t& i, bool text_slot,
                                             bool& as_text) {
    // Splits at the first '=': "--output=json" gives the name "output" and the value "json", and
    // "--output=" gives an empty value that check_value then judges.
    const std::string_view body = std::string_view(w).substr(2);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Arg* arg = find_option(name, 0);
    if (arg == nullptr) {
      // An unknown long option where a message may begin is handed back as text.
      if (text_slot) {
        as_text = true;
        return {};
      }
      return fail("unexpected argument " + in_quotes(w) + " found");
    }
    // A flag written with "=value" is refused before help or version is considered.
    if (!arg->takes_value() && eq != std::string_view::npos) {
      return fail("unexpected value " + in_quotes(body.substr(eq + 1)) + " for " + in_quotes(arg_display(*arg)) +
                  " found; no more were expected");
    }
    if (auto page = builtin(*arg, true)) return std::unexpected(std::move(*page));
    if (!arg->takes_value()) return record(level, *arg, {});
    // An inline value wins over the next word, so `--since=-5m` works where `--since -5m` fails.
    if (eq != std::string_view::npos) return record(level, *arg, body.substr(eq + 1));
    auto value = next_value(*arg, i);
    if (!value) return std::unexpected(std::move(value.error()));
    return record(level, *arg, *value);
  }

  std::expected<void, ParseExit> short_cluster(Level& level, const std::string& w, std::size_t& i, bool text_slot,
                                               bool& as_text) {
    // Everything after the single dash; each character is looked up as a short option.
    const std::string_view letters = std::string_view(w).substr(1);
    if (text_slot) {
      // Where a message may begin, a cluster is options only when every
      // letter is one, so "-ojson" stays text there.
      for (char c : letters) {
        if (find_option({}, c) == nullptr) {
          as_text = true;
          return {};
        }
      }
    }
    // Flags are recorded and the loop moves on. The first letter that takes a value ends the
    // cluster, because the rest of the word is its value.
    for (std::size_t j = 0; j < letters.size(); ++j) {
      const Arg* arg = find_option({}, letters[j]);
      if (arg == nullptr) return fail("unexpected argument " + in_quotes("-" + std::string(1, letters[j])) + " found");
      if (auto page = builtin(*arg, false)) return std::unexpected(std::move(*page));
      if (!arg->takes_value()) {
        if (auto r = record(level, *arg, {}); !r) return r;
        continue;
      }
      // "-ojson" gives o = "json", and "-o=json" also gives "json". A bare "-o" takes the next
      // word. "-o=" records an empty value, because the second test sees the '=' that was
      // stripped.
      std::string_view rest = letters.substr(j + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      if (!rest.empty() || letters.substr(j + 1).starts_with('=')) return record(level, *arg, rest);
      auto value = next_value(*arg, i);
      if (!value) return std::unexpected(std::move(value.error()));
      return record(level, *arg, *value);
    }
    return {};
  }

  // Positionals are not checked against seen, because each slot is used once unless it is
  // repeated.
  std::expected<void, ParseExit> positional(Level& level, const Arg* slot, const std::string& w) {
    if (slot == nullptr) {
      // The wording depends on context: where subcommands are allowed, a stray word is reported as
      // an unknown subcommand.
      if (level.cmd->has_subcommands() && !level.options_ended) {
        return fail("unrecognized subcommand " + in_quotes(w));
      }
      return fail("unexpected argument " + in_quotes(w) + " found");
    }
    if (auto ok = check_value(*slot, w); !ok) return ok;
    level.any_arg = true;
    if (level.positional_filled) {
      // A repeated slot already has one given entry; later words are appended to it so the slot
      // yields a single list.
      for (auto& g : level.matches->given) {
        if (g.id == slot->id) g.words.push_back(w);
      }
    } else {
      level.seen.insert(slot->id);
      level.matches->given.push_back({slot->id, {w}});
    }
    // Advance rule: a rest_of_line slot switches to text mode, a repeated slot stays current for
    // all later positional words, and any other slot moves on to the next one.
    if (slot->rest_of_line) {
      level.text_mode = true;
    } else if (slot->repeated) {
      level.positional_filled = true;
    } else {
      ++level.positional;
    }
    return {};
  }

  // `help [COMMAND]...`: the long help of the named command.
  std::expected<Matches, ParseExit> help_command(std::size_t i) {
    // Walks from the current command through each named word. `tosk help cohorts board` ends on
    // board, and any name that is not a subcommand fails.
    for (; i < args_.size(); ++i) {
      const Command* sub = find_sub(*path_.back(), args_[i]);
      if (sub == nullptr) return fail("unrecognized subcommand " + in_quotes(args_[i]));
      path_.push_back(sub);
    }
    // Help is an early exit with code 0 and the long page, so it is returned on the error side
    // just like --help.
    return std::unexpected(ParseExit{0, help_page(path_, bin_, true), {}});
  }

  std::span<const std::string> args_;
  std::string bin_;
  std::vector<const Command*> path_;
};

}  // namespace

// Returns the words of the first given entry with this id, or nullptr when the id was not recorded
// at this level.
const std::vector<std::string>* Matches::words_of(std::string_view id) const {
  for (const auto& g : given) {
    if (g.id == id) return &g.words;
  }
  return nullptr;
}

// A flag yields an empty but present value; an absent id, or an entry with no words, yields
// nullopt.
std::optional<std::string_view> Matches::value_of(std::string_view id) const {
  const auto* words = words_of(id);
  if (words == nullptr || words->empty()) return std::nullopt;
  return words->front();
}

// Walks from this level down the sub chain and keeps the last hit, so a value recorded deeper
// overrides one recorded nearer the root.
std::optional<std::string_view> Matches::global_value_of(std::string_view id) const {
  std::optional<std::string_view> out;
  for (const Matches* m = this; m != nullptr; m = m->sub.get()) {
    if (auto v = m->value_of(id)) out = v;
  }
  return out;
}

// Builds a fresh Parser for each call; nothing is kept between parses.
std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

// Strips trailing slashes and keeps the last path segment: "/usr/local/bin/tosk" gives "tosk". "/"
// leaves an empty base, so it falls back to the root name, as do no arguments and invalid UTF-8.
std::string program_name(const Command& root, std::span<const std::string> args) {
  if (args.empty()) return std::string(root.name);
  std::string_view path = args.front();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "/" || !tosk_protocol::valid_utf8(base)) return std::string(root.name);
  return std::string(base);
}

// Exit code 2 with the bare message, without the usage block or the hint that fail() adds.
ParseExit plain_usage_error(std::string_view message) {
  return ParseExit{2, {}, "error: " + std::string(message) + "\n"};
}

// Any word starting with the prefix, compared with ASCII case folding ("TOSK_x" matches), is shown
// as the prefix plus an ellipsis and the rest is dropped. This is the same form the login key's
// help text uses.
std::string shown_word(std::string_view word) {
  constexpr std::string_view prefix = "tosk_";
  if (word.size() >= prefix.size()) {
    bool same = true;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == prefix[i];
    }
    if (same) return "tosk_\u2026";
  }
  return std::string(word);
}

// std::from_chars accepts no sign, space or '+', and it fails on overflow. The whole word must be
// consumed, so "12x" and "" are refused.
std::optional<std::uint32_t> to_u32(std::string_view word) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return n;
}

// Same rules as to_u32, except that a leading '-' is allowed: "-5" parses and "+5" does not.
std::optional<std::int64_t> to_i64(std::string_view word) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return n;
}

// Returns the position in the list. from_list in the grammar casts this position to an enum, so
// list order carries meaning.
std::optional<std::size_t> value_index(std::span<const PossibleValue> values, std::string_view word) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].name == word) return i;
  }
  return std::nullopt;
}

}  // namespace tosk_cli::command
