// One completion script generator per shell, each writing the whole script
// for the model's commands under the program name `name`.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "completions/model.h"

namespace tosk_cli::completions {

void write_bash(std::ostream& out, std::string_view name, const std::vector<Node>& model);
void write_zsh(std::ostream& out, std::string_view name, const std::vector<Node>& model);
void write_fish(std::ostream& out, std::string_view name, const std::vector<Node>& model);
void write_elvish(std::ostream& out, std::string_view name, const std::vector<Node>& model);
void write_powershell(std::ostream& out, std::string_view name, const std::vector<Node>& model);

// Words joined by one space.
std::string spaced(const std::vector<std::string>& words);

// What a node offers: its words, then its options.
std::vector<std::string> candidates(const Node& node);

// bash and zsh share `case` syntax: one branch per step from a node by a
// typed word, setting `cmd`, and `a|b` patterns.
void write_case_steps(std::ostream& out, const std::vector<Node>& model, std::string_view indent);
std::string alternatives(const std::vector<std::string>& words);
// One `case "${cmd}"` branch per node setting `opts` to what it offers:
// the values of the option in `prev`, or else the node's candidates.
void write_node_cases(std::ostream& out, const std::vector<Node>& model);

}  // namespace tosk_cli::completions
