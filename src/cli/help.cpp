/*
 * Builds the help texts from the command table and prints them, so that an option or variable
 * added to the table appears without a change here. The overview walks all commands, while the
 * help of one command combines its usage line, option rows, environment variables and example.
 * runHelp picks between the two by looking up the first argument.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.hpp"

namespace quorvane::cli {

using support::Context;
using support::Result;

// A command with an empty synopsis is left out of the list. Nothing is inserted between synopsis
// and summary, so the spacing that lines up the summaries has to be part of the table's text.
std::string helpText() {
  std::string text = "Quorvane本地开发 CLI\n\n用法:\n";
  for (const auto& c : commands()) {
    if (!c.synopsis.empty()) {
      text += "  quorvane " + std::string(c.synopsis) + std::string(c.summary) + "\n";
    }
  }
  return text;
}

namespace {

// Joins the parts for the usage line: short name 'n' and long name "dry-run" give "-n|--dry-run".
// A value name follows after a space, and a '\0' short name means there is none.
std::string optionNames(const Option& o) {
  std::string names;
  if (o.shortName != '\0') names = std::string("-") + o.shortName + "|";
  names += "--" + std::string(o.longName);
  if (!o.valueName.empty()) names += " " + std::string(o.valueName);
  return names;
}

std::string padRight(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string usageLine(const Command& c) {
  std::string line = "quorvane " + std::string(c.word);
  for (const auto& o : c.options) line += " [" + optionNames(o) + "]";
  if (!c.argsSynopsis.empty()) line += " " + std::string(c.argsSynopsis);
  return line;
}

std::string commandHelp(const Command& c) {
  std::string text = "用法: " + usageLine(c) + "\n\n" + std::string(c.summary) + "。\n" +
                     std::string(c.about) + "\n\n选项:\n";
  // The labels are built here and owned by the rows; the help texts are only views into the
  // command's option table.
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& o : c.options) {
    std::string value = o.valueName.empty() ? "" : " " + std::string(o.valueName);
    rows.emplace_back(o.shortName != '\0'
                          ? std::string("-") + o.shortName + ", --" + std::string(o.longName)
                          : "    --" + std::string(o.longName) + value,
                      o.help);
  }
  rows.emplace_back("-h, --help", "显示此帮助");
  // The widest label sets the column, so all rows must be collected first. "-n, --dry-run" has 13
  // characters, so "-h, --help" with 10 gets three spaces of padding before the two that separate
  // the columns.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    text += "  " + padRight(r.first, width) + "  " + std::string(r.second) + "\n";
  }
  // c.env is a set of bits, one per variable the command reads. The same test is made twice, first
  // to find the width and then to print, and a command without bits gets no heading.
  if (c.env != 0) {
    text += "\n环境变量:\n";
    std::size_t envWidth = 0;
    for (const auto& v : envVars()) {
      if ((c.env & v.bit) != 0) envWidth = std::max(envWidth, v.name.size());
    }
    for (const auto& v : envVars()) {
      if ((c.env & v.bit) != 0) {
        text += "  " + padRight(std::string(v.name), envWidth) + "  " + std::string(v.help) + "\n";
      }
    }
  }
  text += "\n示例:\n  " + std::string(c.example) + "\n";
  return text;
}

Result<void> runHelp(Context& ctx, Invocation& inv) {
  // A word that names no command shows the overview, as "help" alone does.
  const Command* topic = inv.args.empty() ? nullptr : findCommand(inv.args[0]);
  if (topic != nullptr) {
    ctx.console.out(commandHelp(*topic));
  } else {
    usage(ctx.console);
  }
  return {};
}

void usage(support::Console& console) { console.out(helpText()); }

}  // namespace quorvane::cli
