// Completion scripts as the shells load and run them. bash, zsh and fish
// complete real command lines; elvish compiles its script; PowerShell is
// not packaged here, so its script is checked for structure only.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/completions.h"

namespace tosk_cli::completions {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp for scripts and shell I/O; it is removed
// afterwards.
class Scripts : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tosk-completions-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in tmpl's buffer, so tmpl holds the created directory's name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Uses the error_code overload, so a failed cleanup does not throw out of TearDown.
    fs::remove_all(dir_, ec);
  }

  std::string script(Shell shell) {
    std::ostringstream out;
    // A failed write marks the test failed, but whatever text was written is still returned.
    EXPECT_TRUE(write_script(shell, out));
    return out.str();
  }

  fs::path script_file(Shell shell, const std::string& name) {
    const auto path = dir_ / name;
    std::ofstream(path) << script(shell);
    return path;
  }

  struct Ran {
    std::string out;
    std::string err;
    int status;
  };

  // Runs `program` with `code` on its standard input, under a time limit.
  Ran run(const std::string& program, const std::string& code) {
    const auto in = dir_ / "in";
    const auto err = dir_ / "err";
    std::ofstream(in) << code;
    // The code comes in on stdin and stderr goes to a file, while stdout is read through the pipe.
    // timeout 30 stops a shell that never exits.
    const std::string cmd = "timeout 30 " + program + " <'" + in.string() + "' 2>'" + err.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {"", "popen failed", -1};
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    // pclose returns the shell's wait status, which is 0 only for a clean exit.
    const int status = ::pclose(pipe);
    std::ifstream e(err);
    std::stringstream err_text;
    err_text << e.rdbuf();
    return {out, err_text.str(), status};
  }

  fs::path dir_;
};

// Takes every non-hidden verb from the grammar and adds "upgrade", since the scripts also offer
// that word; the PowerShell check below routes it to the update entry.
std::vector<std::string> visible_verbs() {
  std::vector<std::string> out;
  for (const auto& v : command::grammar::root_command().subcommands) {
    if (!v.hidden) out.emplace_back(v.name);
  }
  out.emplace_back("upgrade");
  return out;
}

// Candidate words of a script: whole words, so that a help text naming a
// verb does not count.
bool has_word(const std::string& text, const std::string& word) {
  // Each hit is accepted only if the characters on both sides are not letters, digits, '-' or '_'.
  // For example, "da" inside "update" has 'p' to its left and is skipped.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    const bool left = at == 0 || !word_char(text[at - 1]);
    const bool right = at + word.size() >= text.size() || !word_char(text[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

// For every shell, each visible verb must appear, the hidden verbs and the peer-key-hex option
// must not, and the names at the second and third levels of every verb must all appear.
TEST_F(Scripts, EveryShellNamesTheGrammarAndItsVisibleVerbs) {
  for (const Shell shell : {Shell::bash, Shell::elvish, Shell::fish, Shell::powershell, Shell::zsh}) {
    const std::string text = script(shell);
    for (const auto& verb : visible_verbs()) EXPECT_TRUE(has_word(text, verb)) << verb << " in shell " << int(shell);
    EXPECT_FALSE(has_word(text, "sync-agents")) << int(shell);
    EXPECT_FALSE(has_word(text, "daemon")) << int(shell);
    EXPECT_TRUE(has_word(text, "tosk")) << int(shell);
    EXPECT_FALSE(has_word(text, "peer-key-hex")) << int(shell);
    for (const auto& verb : command::grammar::root_command().subcommands) {
      for (const auto& sub : verb.subcommands) {
        EXPECT_TRUE(has_word(text, std::string(sub.name))) << verb.name << " " << sub.name << " in " << int(shell);
        for (const auto& inner : sub.subcommands) EXPECT_TRUE(has_word(text, std::string(inner.name))) << inner.name;
      }
    }
  }
  // PowerShell is not run here, so its script is checked for the registration line, the -o values
  // and the upgrade entry.
  const std::string ps = script(Shell::powershell);
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'tosk'"), std::string::npos);
  EXPECT_NE(ps.find("$values['tosk,-o'] = @('human', 'binary', 'json')"), std::string::npos) << ps;
  EXPECT_NE(ps.find("$next['tosk,upgrade'] = 'tosk__update'"), std::string::npos) << ps;
  // Brace depth must never drop below zero and must end at zero, as a structural check of the
  // script.
  int depth = 0;
  for (char c : ps) {
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
}

struct Want {
  std::string line;                 // the words typed, the last one being completed
  std::vector<std::string> offered;  // exactly these, in any order
};

// Each line ends with the token being completed, and a trailing space means the token is empty.
// "sy" and "da" must offer nothing, because sync-agents and daemon are hidden.
const Want wants[] = {
    {"tosk ro", {"room"}},
    {"tosk -o ", {"binary", "human", "json"}},
    {"tosk sy", {}},
    {"tosk da", {}},
    {"tosk up", {"update", "upgrade"}},
    {"tosk -o json st", {"status"}},
    {"tosk completions ", {"bash", "elvish", "fish", "powershell", "zsh", "-o", "--output", "-h", "--help"}},
    {"tosk room -o b", {"binary"}},
    {"tosk room ",
     {"list", "messages", "transcript", "invite", "accept", "destroy", "leave", "say", "help", "-o", "--output", "-h",
      "--help"}},
    {"tosk wait --only ", {"all", "me", "dm", "board"}},
    {"tosk add --", {"--output", "--help"}},
};

// Splits on whitespace and sorts, so the order in which a shell offers words does not matter.
std::vector<std::string> sorted_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Finds the function that `complete -F` registered for tosk and sets COMP_WORDS and COMP_CWORD as
// bash would. It then calls the function with the command, the current word and the previous word,
// and prints COMPREPLY one entry per line.
TEST_F(Scripts, BashCompletesThroughItsRegisteredFunction) {
  const auto file = script_file(Shell::bash, "tosk.bash");
  for (const auto& w : wants) {
    std::string words = w.line;
    // Adds an empty quoted word, so COMP_WORDS ends with the empty token that a trailing space
    // stands for.
    if (words.back() == ' ') words += "''";
    const std::string code = "source '" + file.string() +
                             "'\n"
                             "fn=$(complete -p tosk | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')\n"
                             "COMP_WORDS=(" + words + ")\n"
                             "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                             "\"$fn\" tosk \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const auto r = run("bash --norc --noprofile", code);
    EXPECT_EQ(r.err, "") << w.line;
    EXPECT_EQ(sorted_words(r.out), sorted(w.offered)) << w.line;
  }
}

TEST_F(Scripts, FishCompletesWithCompleteC) {
  const auto file = script_file(Shell::fish, "tosk.fish");
  for (const auto& w : wants) {
    const std::string code = "source '" + file.string() + "'\ncomplete -C '" + w.line + "'\n";
    const auto r = run("fish --no-config", code);
    EXPECT_EQ(r.err, "") << w.line;
    // fish falls back to matches inside a word ("da" in "update") when none
    // begins with the token; those are not this script's doing.
    const std::string token = w.line.substr(w.line.rfind(' ') + 1);
    std::vector<std::string> prefixed;
    for (auto& word : sorted_words(r.out)) {
      if (word.starts_with(token)) prefixed.push_back(word);
    }
    EXPECT_EQ(prefixed, sorted(w.offered)) << w.line << "\n" << r.out;
    EXPECT_FALSE(has_word(r.out, "daemon"));
    EXPECT_FALSE(has_word(r.out, "sync-agents"));
  }
}

TEST_F(Scripts, ElvishCompilesItsScript) {
  const auto file = script_file(Shell::elvish, "tosk.elv");
  // Elvish only compiles the script, with an empty stdin; success is exit status 0 and no stderr
  // output.
  const auto r = run("elvish -compileonly '" + file.string() + "'", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Terminal text without its control sequences, which abut the words.
std::string without_escapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      // Other control characters become spaces, so that line-editing bytes do not join words.
      out += static_cast<unsigned char>(text[i]) < 0x20 && text[i] != '\n' ? ' ' : text[i];
      continue;
    }
    // A CSI sequence is skipped up to its final byte in '@'..'~'. Any other escape drops just the
    // one following character. Either way a space stands in for it, so has_word still sees word
    // edges.
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
    } else {
      ++i;
    }
    out += ' ';
  }
  return out;
}

// zsh completes inside a terminal: a pseudo-terminal runs an interactive
// shell with compinit, the keys are typed with a Tab, and a key bound to a
// widget records the edited line. Listed matches appear on the terminal.
TEST_F(Scripts, ZshCompletesInATerminal) {
  const auto file = script_file(Shell::zsh, "_tosk");
  struct Case {
    std::string typed;
    std::string line_after;              // the edited line after Tab
    std::vector<std::string> listed;     // shown on the terminal
    std::vector<std::string> not_listed;
  };
  const Case cases[] = {
      {"tosk ro", "tosk room ", {}, {}},
      {"tosk -o ", "tosk -o ", {"human", "binary", "json"}, {}},
      {"tosk sy", "tosk sy", {}, {"sync-agents"}},
      {"tosk da", "tosk da", {}, {"daemon"}},
      {"tosk room ", "tosk room ",
       {"list", "messages", "transcript", "invite", "accept", "destroy", "leave", "say"}, {}},
      {"tosk wait --only ", "tosk wait --only ", {"all", "me", "dm", "board"}, {}},
      {"tosk completions ", "tosk completions ", {"bash", "elvish", "fish", "powershell", "zsh"}, {}},
      {"tosk add --", "tosk add --", {"--output", "--help"}, {"--peer-key-hex"}},
  };
  for (const auto& c : cases) {
    const auto buffer = dir_ / "buffer";
    // Removes the last case's buffer file, so a dump that never ran shows up as a mismatch.
    fs::remove(buffer);
    const std::string code =
        "zmodload zsh/zpty\n"
        "zpty z zsh -f -i\n"
        "zpty -w z \"PROMPT='%% '; autoload -U compinit; compinit -u -D; source '" + file.string() +
        "'; dump() { print -r -- \\\"<\\$BUFFER>\\\" > '" + buffer.string() +
        "'; BUFFER= }; zle -N dump; bindkey '^T' dump\"\n"
        "zpty -w -n z '" + c.typed + "'$'\\t\\x14'\n"
        "zpty -w z 'exit'\n"
        "while zpty -r z line; do print -rn -- \"$line\"; done\n"
        "zpty -d z\n";
    auto r = run("zsh -f", code);
    r.out = without_escapes(r.out);
    std::ifstream b(buffer);
    std::stringstream line;
    line << b.rdbuf();
    // line_after shows whether Tab inserted a unique match ("tosk ro" becomes "tosk room ") or
    // left the line as it was typed.
    EXPECT_EQ(line.str(), "<" + c.line_after + ">\n") << c.typed << "\nterminal:\n" << r.out;
    EXPECT_EQ(r.out.find("command not found"), std::string::npos) << r.out;
    // Output naming _tosk would be an error message from the completion function itself.
    EXPECT_EQ(r.out.find("_tosk:"), std::string::npos) << r.out;
    for (const auto& w : c.listed) EXPECT_TRUE(has_word(r.out, w)) << c.typed << ": " << w << "\n" << r.out;
    for (const auto& w : c.not_listed) EXPECT_FALSE(has_word(r.out, w)) << c.typed << ": " << w << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tosk_cli::completions
