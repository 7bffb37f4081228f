#pragma once

#include <string>
#include <vector>

#include "support/context.hpp"

namespace quorvane::cli {

// Prints the help text on standard output.
void usage(support::Console& console);

// Runs one command. `args` are the arguments after the program name. Prints failure lines on
// standard error and returns the exit status (0 or 1).
int run(const std::vector<std::string>& args, support::Context& ctx);

}  // namespace quorvane::cli
