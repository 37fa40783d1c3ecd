// fish: one function prints the candidates for the command line being
// completed; fish matches them against the current token.
#include "completions/generators.h"

namespace tosk_cli::completions {

// The function reads the tokens before the cursor (commandline -opc) and keeps the last one as
// prev. It drops the program name, then steps cmd through a switch on "cmd,token" with one case
// per model edge. A second switch on cmd prints the values for the option in prev and returns
// early, or else prints the node's candidates. `complete -e` clears earlier completions for the
// name before the function is registered, and -f turns off file completion.
void write_fish(std::ostream& out, std::string_view name, const std::vector<Node>& model) {
  const std::string fn = "__" + std::string(name) + "_complete";
  out << "function " << fn << "\n"
      << "    set -l tokens (commandline -opc)\n"
      << "    set -l prev $tokens[-1]\n"
      << "    set -e tokens[1]\n"
      << "    set -l cmd " << name << "\n"
      << "    for t in $tokens\n"
      << "        switch \"$cmd,$t\"\n";
  for (const auto& node : model) {
    for (const auto& [word, child] : node.next) {
      out << "            case '" << node.id << "," << word << "'\n"
          << "                set cmd " << child << "\n";
    }
  }
  out << "        end\n"
      << "    end\n"
      << "    switch $cmd\n";
  for (const auto& node : model) {
    out << "        case " << node.id << "\n";
    if (!node.value_options.empty()) {
      out << "            switch $prev\n";
      for (const auto& v : node.value_options) {
        // All spellings of the option share one case line, so "-o" and "--output" both match the
        // same branch.
        out << "                case " << spaced(v.spellings) << "\n"
            << "                    printf '%s\\n' " << spaced(v.values) << "\n"
            << "                    return\n";
      }
      out << "            end\n";
    }
    out << "            printf '%s\\n' " << spaced(candidates(node)) << "\n";
  }
  out << "    end\n"
      << "end\n"
      << "\n"
      << "complete -c " << name << " -e\n"
      << "complete -c " << name << " -f -a '(" << fn << ")'\n";
}

}  // namespace tosk_cli::completions
