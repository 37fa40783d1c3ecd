/*
 * Turns the command grammar tree into a flat list of completion nodes, one per visible command, in
 * depth-first order with each parent before its children. add_node keeps the chain of commands
 * from the root in `path`. It pushes a child before recursing and pops it after, so
 * options_in_scope sees the current command together with its ancestors. Each node's id extends
 * its parent's id with "__" and the command name.
 */
#include "completions/model.h"

#include "command/help.h"

namespace tosk_cli::completions {

namespace {

using command::Arg;
using command::ArgKind;
using command::Command;

// Example: parent "tosk" and name "set-nick" give "tosk__set_nick"; dashes become underscores.
std::string node_id(const std::string& parent, std::string_view name) {
  std::string out = parent + "__";
  for (char c : name) out += c == '-' ? '_' : c;
  return out;
}

void add_node(std::vector<Node>& out, std::vector<const Command*>& path, const std::string& id) {
  const Command& here = *path.back();
  Node node;
  node.id = id;
  // Children are collected here and recursed into only after this node is pushed, so the parent
  // precedes its whole subtree in the output.
  std::vector<std::pair<const Command*, std::string>> children;
  for (const auto& sub : here.subcommands) {
    if (sub.hidden) continue;
    const std::string child = node_id(id, sub.name);
    node.words.emplace_back(sub.name);
    node.next.emplace_back(std::string(sub.name), child);
    for (auto alias : sub.visible_aliases) {
      node.words.emplace_back(alias);
      node.next.emplace_back(std::string(alias), child);
    }
    children.emplace_back(&sub, child);
  }
  // "help" is offered as a word but gets no `next` edge, so typing it leaves the walk at this
  // node.
  if (here.has_subcommands()) node.words.emplace_back(command::help_command_name);
  for (const auto& a : here.args) {
    if (a.positional() && !a.hidden && a.kind == ArgKind::value_list) {
      for (const auto& v : a.values) node.words.emplace_back(v.name);
    }
  }
  // Each visible option adds its spellings to options. Only value-list options also get a
  // ValueOption pairing those spellings with their value names.
  for (const Arg* a : command::options_in_scope(path)) {
    if (a->hidden) continue;
    ValueOption spelled;
    if (a->short_name != 0) spelled.spellings.push_back(std::string("-") + a->short_name);
    if (!a->long_name.empty()) spelled.spellings.push_back("--" + std::string(a->long_name));
    node.options.insert(node.options.end(), spelled.spellings.begin(), spelled.spellings.end());
    if (a->kind == ArgKind::value_list) {
      for (const auto& v : a->values) spelled.values.emplace_back(v.name);
      node.value_options.push_back(std::move(spelled));
    }
  }
  out.push_back(std::move(node));
  for (const auto& [sub, child] : children) {
    path.push_back(sub);
    add_node(out, path, child);
    path.pop_back();
  }
}

}  // namespace

std::vector<Node> build_model(const Command& root) {
  std::vector<Node> out;
  std::vector<const Command*> path{&root};
  add_node(out, path, std::string(root.name));
  return out;
}

}  // namespace tosk_cli::completions
