/*
 * Builds the usage lines and help pages for a command path from its Command and Arg descriptions.
 * help_page writes the about text, then usage_text's lines, then the Commands, Arguments and
 * Options sections. append_section lays out each section from Row entries, padding the left column
 * to the widest one in that section. Options come from options_in_scope. The short form puts each
 * argument's help on one line through short_arg_help, while the long form writes it as indented
 * paragraphs below the column through long_arg_help.
 */
#include "command/help.h"

#include <algorithm>

namespace tosk_cli::command {

namespace {

// Required arguments show as <NAME> and optional ones as [NAME], and "..." marks repeated or
// rest-of-line arguments, so a required repeated FILE gives "<FILE>...".
std::string positional_display(const Arg& arg) {
  std::string out = arg.required ? "<" : "[";
  out += arg.value_name;
  out += arg.required ? ">" : "]";
  if (arg.repeated || arg.rest_of_line) out += "...";
  return out;
}

// The left column of an option: "-o, --output <FORMAT>" or "    --server <SERVER>".
std::string option_column(const Arg& arg) {
  std::string out;
  if (arg.short_name != 0) {
    out += '-';
    out += arg.short_name;
    if (!arg.long_name.empty()) out += ", ";
  } else {
    // Four spaces take the width of "-x, " so that long names line up with those that also have a
    // short form.
    out += "    ";
  }
  if (!arg.long_name.empty()) {
    out += "--";
    out += arg.long_name;
  }
  if (arg.takes_value()) {
    out += " <";
    out += arg.value_name;
    out += '>';
  }
  return out;
}

// Values are listed only for value_list arguments that have at least one value.
bool has_visible_values(const Arg& arg) { return arg.kind == ArgKind::value_list && !arg.values.empty(); }

bool any_value_help(const Arg& arg) {
  return std::any_of(arg.values.begin(), arg.values.end(), [](const PossibleValue& v) { return !v.help.empty(); });
}

std::string value_names(const Arg& arg) {
  std::string out;
  for (const auto& v : arg.values) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

// The help of one argument on a single line, with its default and values.
std::string short_arg_help(const Arg& arg) {
  std::string out(arg.help);
  // A space goes in only when text comes before, so an argument with no help starts straight at
  // "[default: ...]".
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (!arg.default_value.empty()) add("[default: " + std::string(arg.default_value) + "]");
  if (has_visible_values(arg)) add("[possible values: " + value_names(arg) + "]");
  return out;
}

constexpr std::string_view long_indent = "          ";

// The help of one argument under its column, values with their help.
std::string long_arg_help(const Arg& arg) {
  std::string out;
  auto paragraph = [&](std::string_view text) {
    if (!out.empty()) out += '\n';
    out += long_indent;
    out += text;
    out += '\n';
  };
  // Falls back to the short help. The text is split on blank lines into paragraphs, each indented
  // by long_indent, and paragraph puts an empty line between them, so "A\n\nB" yields two indented
  // paragraphs.
  std::string_view about = arg.long_help.empty() ? arg.help : arg.long_help;
  while (!about.empty()) {
    const auto end = about.find("\n\n");
    paragraph(about.substr(0, end));
    about = end == std::string_view::npos ? std::string_view{} : about.substr(end + 2);
  }
  // When any value has help, the values go one per line with names padded to the longest so their
  // help aligns: with "json" and "human" the width is 5, so "json:" gets two spaces and "human:"
  // one.
  if (has_visible_values(arg) && any_value_help(arg)) {
    std::size_t width = 0;
    for (const auto& v : arg.values) width = std::max(width, v.name.size());
    std::string list = "Possible values:";
    for (const auto& v : arg.values) {
      list += '\n';
      list += long_indent;
      list += "- ";
      list += v.name;
      if (!v.help.empty()) {
        list += ':';
        list.append(width - v.name.size() + 1, ' ');
        list += v.help;
      }
    }
    paragraph(list);
  } else if (has_visible_values(arg)) {
    paragraph("[possible values: " + value_names(arg) + "]");
  }
  if (!arg.default_value.empty()) paragraph("[default: " + std::string(arg.default_value) + "]");
  return out;
}

// One section row: the left column text, plus either an argument whose help is built at render
// time or a fixed right column.
struct Row {
  std::string left;
  const Arg* arg = nullptr;
  std::string right;  // when no arg
};

void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows, bool long_form) {
  if (rows.empty()) return;
  out += '\n';
  out += title;
  out += ":\n";
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (long_form && r.arg != nullptr) {
      const std::string help = long_arg_help(*r.arg);
      out += "  " + r.left + '\n';
      out += help;
      // A blank line follows each non-empty long help except on the last row, so sections do not
      // end with an extra gap.
      if (!help.empty() && i + 1 < rows.size()) out += '\n';
      continue;
    }
    const std::string right = r.arg != nullptr ? short_arg_help(*r.arg) : r.right;
    out += "  " + r.left;
    if (!right.empty()) {
      // The right column starts two spaces past the widest left column, so left widths 10 and 6
      // pad the shorter one with 6 spaces.
      out.append(width - r.left.size() + 2, ' ');
      out += right;
    }
    out += '\n';
  }
}

std::string command_prefix(CommandPath path, std::string_view bin) {
  std::string out(bin);
  // Starts at 1 because bin stands for path[0], so a path root, "task", "add" with bin "app" gives
  // "app task add".
  for (std::size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    out += path[i]->name;
  }
  return out;
}

}  // namespace

// Sets the Options order: this command's own options, then global options of ancestors from the
// root down, then help, then version only when this command has a version string. Non-global
// ancestor options are left out.
std::vector<const Arg*> options_in_scope(CommandPath path) {
  std::vector<const Arg*> out;
  const Command& here = *path.back();
  for (const auto& a : here.args) {
    if (!a.positional()) out.push_back(&a);
  }
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    for (const auto& a : path[i]->args) {
      if (a.global && !a.positional()) out.push_back(&a);
    }
  }
  out.push_back(&help_arg);
  if (!here.version.empty()) out.push_back(&version_arg);
  return out;
}

std::string arg_display(const Arg& arg) {
  if (arg.positional()) return positional_display(arg);
  std::string out;
  if (!arg.long_name.empty()) {
    out = "--" + std::string(arg.long_name);
  } else {
    out = "-";
    out += arg.short_name;
  }
  if (arg.takes_value()) out += " <" + std::string(arg.value_name) + ">";
  return out;
}

std::string usage_text(CommandPath path, std::string_view bin) {
  const Command& here = *path.back();
  const std::string prefix = command_prefix(path, bin);
  std::string first = prefix;
  bool options = false;
  for (const Arg* a : options_in_scope(path)) options = options || !a->hidden;
  if (options) first += " [OPTIONS]";
  for (const auto& a : here.args) {
    if (a.positional() && !a.hidden) first += " " + positional_display(a);
  }
  std::string out = "Usage: " + first;
  if (here.has_subcommands()) {
    // When arguments and a subcommand exclude each other, the subcommand form gets its own usage
    // line aligned under the first.
    if (here.args_exclude_subcommand) {
      out += "\n       " + prefix + " <COMMAND>";
    } else {
      out += here.subcommand_optional ? " [COMMAND]" : " <COMMAND>";
    }
  }
  out += '\n';
  return out;
}

std::string help_page(CommandPath path, std::string_view bin, bool long_form) {
  const Command& here = *path.back();
  std::string out;
  // The long form prefers the command's long help when it has one.
  const std::string_view about = long_form && !here.long_help.empty() ? here.long_help : here.short_help;
  if (!about.empty()) {
    out += about;
    out += "\n\n";
  }
  out += usage_text(path, bin);

  std::vector<Row> commands;
  for (const auto& sub : here.subcommands) {
    if (sub.hidden) continue;
    std::string right(sub.short_help);
    if (!sub.visible_aliases.empty()) {
      std::string aliases;
      for (auto a : sub.visible_aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
      // Visible aliases are joined with ", " and labelled "alias" for one or "aliases" for
      // several.
      right += (right.empty() ? "" : " ") + std::string(sub.visible_aliases.size() > 1 ? "[aliases: " : "[alias: ") +
               aliases + "]";
    }
    commands.push_back({std::string(sub.name), nullptr, std::move(right)});
  }
  // Any command with subcommands also lists the help command, last.
  if (here.has_subcommands()) commands.push_back({std::string(help_command_name), nullptr, std::string(help_command_help)});
  append_section(out, "Commands", commands, false);

  std::vector<Row> positionals;
  for (const auto& a : here.args) {
    if (a.positional() && !a.hidden) positionals.push_back({positional_display(a), &a, {}});
  }
  append_section(out, "Arguments", positionals, long_form);

  std::vector<Row> options;
  for (const Arg* a : options_in_scope(path)) {
    if (!a->hidden) options.push_back({option_column(*a), a, {}});
  }
  append_section(out, "Options", options, long_form);
  return out;
}

}  // namespace tosk_cli::command
