#pragma once

#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"
#include "sync/local_names.hpp"

namespace quorvane::sync {

// The init command: makes a new workspace root from a platform workspace.
// `args` are the arguments after "init": workspace ID, then an optional target directory.
// A listed entry whose place the local file system cannot hold under `rules` is not
// downloaded: init makes the workspace of the others, prepares its Python environment and then
// fails naming the first such entry.
support::Result<void> cmdInit(support::Context& ctx, const std::vector<std::string>& args,
                              NameRules rules = kLocalNameRules);

}  // namespace quorvane::sync
