#pragma once

#include <string>

#include "cli/commands.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::cli {

// Why the arguments of "completion" are refused (no shell, or one without a script), or "".
std::string checkCompletionArgs(const Args& a);

// "completion SHELL": prints the shell's completion script, made from the command table.
// Never fails.
support::Result<void> runCompletion(support::Context& ctx, Invocation& inv);

}  // namespace quorvane::cli
