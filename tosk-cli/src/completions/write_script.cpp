/*
 * Holds the helpers shared by the shell generators and the entry point that picks one.
 * write_script reads the grammar's root command and builds the completion model once. It then
 * hands the model and the root's name to the generator for the chosen shell. zsh emits its case
 * branches through write_case_steps and write_node_cases.
 */
#include "tosk_cli/completions.h"

#include "completions/generators.h"
#include "tosk_cli/command/grammar.h"

namespace tosk_cli::completions {

std::string spaced(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Words come first, then options, so subcommands and positional values are listed ahead of the
// "-x" and "--long" spellings.
std::vector<std::string> candidates(const Node& node) {
  std::vector<std::string> out = node.words;
  out.insert(out.end(), node.options.begin(), node.options.end());
  return out;
}

void write_case_steps(std::ostream& out, const std::vector<Node>& model, std::string_view indent) {
  for (const auto& node : model) {
    for (const auto& [word, child] : node.next) {
      // Example: node "tosk" with edge ("room", "tosk__room") emits 'tosk,room') cmd="tosk__room"
      // ;;
      out << indent << "'" << node.id << "," << word << "') cmd=\"" << child << "\" ;;\n";
    }
  }
}

std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  // Example: {"-o","--output"} gives "-o|--output", a case pattern matching either spelling.
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

void write_node_cases(std::ostream& out, const std::vector<Node>& model) {
  for (const auto& node : model) {
    out << "        " << node.id << ")\n"
        << "            case \"${prev}\" in\n";
    for (const auto& v : node.value_options) {
      out << "                " << alternatives(v.spellings) << ") opts=\"" << spaced(v.values) << "\" ;;\n";
    }
    // The `*)` branch comes last, so a prev that names none of this node's value options falls
    // through to the node's candidates.
    out << "                *) opts=\"" << spaced(candidates(node)) << "\" ;;\n"
        << "            esac\n"
        << "            ;;\n";
  }
}

tosk_protocol::Status write_script(Shell shell, std::ostream& out) {
  const auto& root = command::grammar::root_command();
  // Named after the grammar, never after the file the program runs from.
  const std::string_view name = root.name;
  const auto model = build_model(root);
  switch (shell) {
    case Shell::bash: write_bash(out, name, model); break;
    case Shell::elvish: write_elvish(out, name, model); break;
    case Shell::fish: write_fish(out, name, model); break;
    case Shell::powershell: write_powershell(out, name, model); break;
    case Shell::zsh: write_zsh(out, name, model); break;
  }
  // Flushing before the stream check makes a failed write that was still buffered show up as an
  // error.
  out.flush();
  if (!out) return tosk_protocol::fail("io", "write the completion script");
  return {};
}

}  // namespace tosk_cli::completions
