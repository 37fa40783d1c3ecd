// bash: one function walks the typed words to the command they name, then
// offers that command's words, or an option's values after the option.
#include "completions/generators.h"

namespace tosk_cli::completions {

void write_bash(std::ostream& out, std::string_view name, const std::vector<Node>& model) {
  const std::string fn = "_" + std::string(name);
  out << fn << "() {\n"
      << "    local i cur prev cmd opts\n"
      << "    COMPREPLY=()\n"
      << "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "    prev=\"\"\n"
      << "    if [[ ${COMP_CWORD} -gt 0 ]]; then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n"
      << "    cmd=\"" << name << "\"\n"
      << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "        case \"${cmd},${COMP_WORDS[i]}\" in\n";
  write_case_steps(out, model, "            ");
  out << "        esac\n"
      << "    done\n"
      << "    case \"${cmd}\" in\n";
  write_node_cases(out, model);
  out << "    esac\n"
      << "    COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n"
      << "    return 0\n"
      << "}\n"
      << "\n"
      << "complete -F " << fn << " -o bashdefault -o default " << name << "\n";
}

}  // namespace tosk_cli::completions
