// elvish: an argument completer built from three maps. It is registered
// through `eval`, because the editor's namespace exists only in an
// interactive shell and the script must also compile without one.
#include "completions/generators.h"

namespace tosk_cli::completions {

namespace {

// Builds an elvish list literal with each word in single quotes. Example: {"a","b"} gives ['a'
// 'b'], and an empty vector gives [].
std::string elvish_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "'" : " '") + words[i] + "'";
  return out + "]";
}

}  // namespace

// The emitted closure holds three maps. next maps "id,word" to the child id, values maps
// "id,spelling" to that option's value list, and cands maps each node id to its candidates. The
// keys join with a comma to match the lookups the script builds at run time.
void write_elvish(std::ostream& out, std::string_view name, const std::vector<Node>& model) {
  out << "var " << name << "-completer = {|@words|\n"
      << "    var next = [\n";
  for (const auto& node : model) {
    for (const auto& [word, child] : node.next) {
      out << "        &'" << node.id << "," << word << "'='" << child << "'\n";
    }
  }
  out << "    ]\n"
      << "    var values = [\n";
  for (const auto& node : model) {
    for (const auto& v : node.value_options) {
      for (const auto& s : v.spellings) out << "        &'" << node.id << "," << s << "'=" << elvish_list(v.values) << "\n";
    }
  }
  out << "    ]\n"
      << "    var cands = [\n";
  for (const auto& node : model) {
    out << "        &'" << node.id << "'=" << elvish_list(candidates(node)) << "\n";
  }
  // The slice 1..-1 skips the program name and the word being typed, so only finished words step
  // cmd. words[-2] is the word before the cursor: after an option with values those values are
  // offered, otherwise cmd's candidates.
  out << "    ]\n"
      << "    var cmd = '" << name << "'\n"
      << "    for w $words[1..-1] {\n"
      << "        var k = $cmd','$w\n"
      << "        if (has-key $next $k) { set cmd = $next[$k] }\n"
      << "    }\n"
      << "    var k = $cmd','$words[-2]\n"
      << "    if (has-key $values $k) {\n"
      << "        all $values[$k]\n"
      << "    } else {\n"
      << "        all $cands[$cmd]\n"
      << "    }\n"
      << "}\n"
      << "eval &ns=(ns [&completer=$" << name << "-completer]) 'set edit:completion:arg-completer[" << name
      << "] = $completer'\n";
}

}  // namespace tosk_cli::completions
