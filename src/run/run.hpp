#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::run {

// Whether run pushes the local changes before it submits: it asks (the default), or was
// told beforehand (--push, --no-push).
enum class PushFirst { Ask, Yes, No };
// Whether run follows the task it submitted, or ends once it is submitted (--detach).
enum class Follow { Yes, Detach };

struct RunOptions {
  PushFirst push = PushFirst::Ask;
  Follow follow = Follow::Yes;
  // The "duration" parameter of the task, in seconds.
  std::int64_t duration = 600;
};

// The run command: offers to push, submits a task for the scenario `args[0]`, records it in
// the workspace's journal of tasks and follows it (see followTask). Under --json a question
// it would ask fails instead (exit status kExitUsage).
support::Result<void> cmdRun(support::Context& ctx, const std::string& root,
                             const config::Config& cfg, const workspace::WorkspaceInfo& info,
                             const std::vector<std::string>& args, const RunOptions& options = {});

// The watch command: follows the task `taskID` (empty: the latest one of the journal) of the
// workspace as run does once it has submitted one. Fails as run does for a task that fails,
// is cancelled or cannot be fetched, and when there is no ID and the journal names no task.
support::Result<void> cmdWatch(support::Context& ctx, const std::string& root,
                               const config::Config& cfg, const workspace::WorkspaceInfo& info,
                               const std::string& taskID);

// The tasks command: the `count` latest tasks of the journal, the newest first, one line each:
// submission time (UTC), task ID, scenario and the outcome a following saw ("-" while none).
support::Result<void> cmdTasks(support::Context& ctx, const std::string& root, std::size_t count);

}  // namespace quorvane::run
