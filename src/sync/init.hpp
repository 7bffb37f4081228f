#pragma once

#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::sync {

// The init command: makes a new workspace root from a platform workspace.
// `args` are the arguments after "init": workspace ID, then an optional target directory.
support::Result<void> cmdInit(support::Context& ctx, const std::vector<std::string>& args);

}  // namespace quorvane::sync
