#pragma once

#include <optional>
#include <string>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::sync {

// The workspaces command: one line per workspace the key can see, in the platform's order, as
// "* ID  NAME" for `currentID` (the workspace the command runs in; empty: none) and "  ID  NAME"
// for the others, the IDs padded to one column. Fails when the list cannot be read.
support::Result<void> cmdWorkspaces(support::Context& ctx, const config::Config& cfg,
                                    const std::string& currentID);

// The scenarios command: the name of each scenario of the workspace `workspaceID`, one a line,
// in ascending byte order (api::listScenarioNames). Fails when the listing cannot be read.
support::Result<void> cmdScenarios(support::Context& ctx, const config::Config& cfg,
                                   const std::string& workspaceID);

// The key trial of the first set-up (config::KeyTrial): one workspace listing with `cfg`; what
// the platform said when it refused the key (401, 403), or nothing when it took the key or the
// answer says nothing about it (no connection, another failure).
std::optional<std::string> keyRefusal(support::Context& ctx, const config::Config& cfg);

}  // namespace quorvane::sync
