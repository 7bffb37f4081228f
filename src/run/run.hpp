#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::run {

// The run command: offers to push, submits a task for the scenario `args[0]` and follows it.
support::Result<void> cmdRun(support::Context& ctx, const std::string& root,
                             const config::Config& cfg, const workspace::WorkspaceInfo& info,
                             const std::vector<std::string>& args);

// The watch command: follows the task `taskID` of the workspace as run does once it has
// submitted one, printing its status changes and new log text until it ends. Fails as run does
// for a task that fails, is cancelled or cannot be fetched.
support::Result<void> cmdWatch(support::Context& ctx, const config::Config& cfg,
                               const workspace::WorkspaceInfo& info, const std::string& taskID);

}  // namespace quorvane::run
