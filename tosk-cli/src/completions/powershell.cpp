// PowerShell: a native argument completer built from three tables, matched
// against the word under the cursor.
#include "completions/generators.h"

namespace tosk_cli::completions {

namespace {

// Builds a PowerShell array literal. Example: {"a","b"} gives @('a', 'b'), and an empty vector
// gives @().
std::string ps_list(const std::vector<std::string>& words) {
  std::string out = "@(";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "'" : ", '") + words[i] + "'";
  return out + ")";
}

}  // namespace

// Registered as a native completer for the program name. All three dictionaries compare keys
// ordinally, so lookups are case-sensitive. They hold the same three tables as the other shells:
// edges keyed "id,word", option values keyed "id,spelling", and candidates keyed by id.
void write_powershell(std::ostream& out, std::string_view name, const std::vector<Node>& model) {
  out << "using namespace System.Management.Automation\n"
      << "using namespace System.Management.Automation.Language\n"
      << "\n"
      << "Register-ArgumentCompleter -Native -CommandName '" << name << "' -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      << "\n"
      << "    # Ordinal: names are case-sensitive.\n"
      << "    $next = [System.Collections.Generic.Dictionary[string, string]]::new([System.StringComparer]::Ordinal)\n";
  for (const auto& node : model) {
    for (const auto& [word, child] : node.next) {
      out << "    $next['" << node.id << "," << word << "'] = '" << child << "'\n";
    }
  }
  out << "    $values = [System.Collections.Generic.Dictionary[string, string[]]]::new([System.StringComparer]::Ordinal)\n";
  for (const auto& node : model) {
    for (const auto& v : node.value_options) {
      for (const auto& s : v.spellings) out << "    $values['" << node.id << "," << s << "'] = " << ps_list(v.values) << "\n";
    }
  }
  out << "    $cands = [System.Collections.Generic.Dictionary[string, string[]]]::new([System.StringComparer]::Ordinal)\n";
  for (const auto& node : model) {
    out << "    $cands['" << node.id << "'] = " << ps_list(candidates(node)) << "\n";
  }
  // The loop walks command elements after the program name, up to the cursor. An element starting
  // at or past the cursor is not typed yet. An element ending at the cursor while a word is being
  // completed is that partial word. Neither of them steps cmd or becomes prev. prev starts as the
  // program name, so with no earlier words the values lookup misses and the root's candidates are
  // used. The final filter keeps ordinal prefix matches of $wordToComplete, and an empty word
  // keeps every entry.
  out << "\n"
      << "    $cmd = '" << name << "'\n"
      << "    $prev = '" << name << "'\n"
      << "    $elements = $commandAst.CommandElements\n"
      << "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
      << "        $element = $elements[$i]\n"
      << "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n"
      << "        if ($element.Extent.EndOffset -ge $cursorPosition -and $wordToComplete -ne '') { break }\n"
      << "        $word = $element.ToString()\n"
      << "        $key = \"$cmd,$word\"\n"
      << "        if ($next.ContainsKey($key)) { $cmd = $next[$key] }\n"
      << "        $prev = $word\n"
      << "    }\n"
      << "    $key = \"$cmd,$prev\"\n"
      << "    $list = if ($values.ContainsKey($key)) { $values[$key] } else { $cands[$cmd] }\n"
      << "    $list | Where-Object { $_.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } |\n"
      << "        ForEach-Object { [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_) }\n"
      << "}\n";
}

}  // namespace tosk_cli::completions
