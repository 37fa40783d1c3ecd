// What every completion script offers, read once from the grammar tree:
// for each visible command, the words that may follow it, the commands
// they lead to, and the values of its options and value-list arguments.
// Hidden commands, hidden aliases and hidden arguments are left out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tosk_cli/command/tree.h"

namespace tosk_cli::completions {

struct ValueOption {
  std::vector<std::string> spellings;  // "-o", "--output"
  std::vector<std::string> values;
};

struct Node {
  // "tosk", "tosk__room", ...: a plain identifier in every shell.
  std::string id;
  // Subcommand names, visible aliases, "help", and the values of a
  // value-list positional.
  std::vector<std::string> words;
  std::vector<std::string> options;
  std::vector<ValueOption> value_options;
  // A word typed here and the node it leads to.
  std::vector<std::pair<std::string, std::string>> next;
};

// Depth first from the top, whose id is the program name `tosk`.
std::vector<Node> build_model(const command::Command& root);

}  // namespace tosk_cli::completions
