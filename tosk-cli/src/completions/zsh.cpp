// zsh: a completion function for compinit. It walks the typed words to the
// command they name, then adds that command's words, or an option's values
// after the option. Loaded with `source` it registers itself with compdef.
#include "completions/generators.h"

namespace tosk_cli::completions {

void write_zsh(std::ostream& out, std::string_view name, const std::vector<Node>& model) {
  const std::string fn = "_" + std::string(name);
  out << "#compdef " << name << "\n"
      << "\n"
      << fn << "() {\n"
      << "    local cmd=\"" << name << "\" i\n"
      << "    local -a cands\n"
      << "    for ((i = 2; i < CURRENT; i++)); do\n"
      << "        case \"${cmd},${words[i]}\" in\n";
  write_case_steps(out, model, "            ");
  out << "        esac\n"
      << "    done\n"
      << "    local prev=\"${words[CURRENT-1]}\"\n"
      << "    case \"${cmd}\" in\n";
  for (const auto& node : model) {
    out << "        " << node.id << ")\n";
    if (!node.value_options.empty()) {
      out << "            case \"${prev}\" in\n";
      for (const auto& v : node.value_options) {
        out << "                " << alternatives(v.spellings) << ")\n"
            << "                    cands=(" << spaced(v.values) << ")\n"
            << "                    compadd -a cands\n"
            << "                    return\n"
            << "                    ;;\n";
      }
      out << "            esac\n";
    }
    out << "            cands=(" << spaced(candidates(node)) << ")\n"
        << "            ;;\n";
  }
  out << "    esac\n"
      << "    compadd -a cands\n"
      << "}\n"
      << "\n"
      << "if [ \"$funcstack[1]\" = \"" << fn << "\" ]; then\n"
      << "    " << fn << " \"$@\"\n"
      << "else\n"
      << "    compdef " << fn << " " << name << "\n"
      << "fi\n";
}

}  // namespace tosk_cli::completions
