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
      << "    local opts\n"
      << "    local -a cands\n"
      << "    for ((i = 2; i < CURRENT; i++)); do\n"
      << "        case \"${cmd},${words[i]}\" in\n";
  write_case_steps(out, model, "            ");
  out << "        esac\n"
      << "    done\n"
      << "    local prev=\"${words[CURRENT-1]}\"\n"
      << "    case \"${cmd}\" in\n";
  write_node_cases(out, model);
  out << "    esac\n"
      << "    cands=(${=opts})\n"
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
