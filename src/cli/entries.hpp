#pragma once

#include <string>

#include "cli/commands.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::cli {

// The entries of the command table: each reads the invocation's options and hands the work to
// the module that does it. They fail with that module's error.
support::Result<void> runInit(support::Context& ctx, Invocation& inv);
support::Result<void> runPush(support::Context& ctx, Invocation& inv);
support::Result<void> runStatus(support::Context& ctx, Invocation& inv);
support::Result<void> runDiff(support::Context& ctx, Invocation& inv);
support::Result<void> runPull(support::Context& ctx, Invocation& inv);
support::Result<void> runRun(support::Context& ctx, Invocation& inv);
support::Result<void> runWatch(support::Context& ctx, Invocation& inv);
support::Result<void> runTasks(support::Context& ctx, Invocation& inv);
support::Result<void> runWorkspaces(support::Context& ctx, Invocation& inv);
support::Result<void> runScenarios(support::Context& ctx, Invocation& inv);
support::Result<void> runConfig(support::Context& ctx, Invocation& inv);
support::Result<void> runUpdateStub(support::Context& ctx, Invocation& inv);
support::Result<void> runCheckUpdate(support::Context& ctx, Invocation& inv);
support::Result<void> runVersion(support::Context& ctx, Invocation& inv);

// The forms of "config": nothing, "check", "set server-url URL", "set api-key". Returns why
// other words are refused, or "".
std::string checkConfigArgs(const Args& a);

}  // namespace quorvane::cli
