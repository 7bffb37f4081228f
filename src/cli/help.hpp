#pragma once

#include <string>

#include "cli/commands.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::cli {

// The overview: a title, then the line of every listed command.
std::string helpText();

// "quorvane push [-n|--dry-run] [-q|--quiet] [--verbose]": the command, its options and its
// arguments.
std::string usageLine(const Command& c);

// The help of one command, printed by "help CMD", "CMD --help" and "CMD -h": usage, summary,
// options, environment variables and an example.
std::string commandHelp(const Command& c);

// "help [command]": the help of the command named, else the overview. Never fails.
support::Result<void> runHelp(support::Context& ctx, Invocation& inv);

}  // namespace quorvane::cli
