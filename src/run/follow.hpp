#pragma once

#include <chrono>
#include <string>

#include "api/client.hpp"
#include "support/context.hpp"
#include "support/env.hpp"
#include "support/error.hpp"

namespace quorvane::run {

// How long following goes on without an answer from the platform, unless
// QUORVANE_FOLLOW_PATIENCE says otherwise.
inline constexpr std::chrono::seconds kDefaultFollowPatience{600};

// The patience of the following: QUORVANE_FOLLOW_PATIENCE in whole seconds (0: the first
// failed status query ends it), or kDefaultFollowPatience when unset. Fails with
// "QUORVANE_FOLLOW_PATIENCE 必须是以秒计的非负整数: \"VALUE\"".
support::Result<std::chrono::seconds> followPatience(const support::Env& env);

// Polls task `taskID` every two seconds until it ends, printing status changes and new log
// text (and writing them as events under --json). A status or log query that fails for a
// reason that may pass is tried again with longer waits, for up to `patience` without an
// answer; a line on standard error says when contact is lost and when it is back. Returns
// nothing for a completed task; otherwise "任务失败", "任务被取消" (kExitTaskCancelled),
// "未知任务状态" (kExitTaskUnknown), "获取任务状态失败: ..." (kExitLostContact once the
// patience ran out, status 1 for an answer that will not pass) or the interrupted error.
// `finalStatus` gets the upper-cased status the task ended with, or stays empty when the
// following ended first.
support::Result<void> followTask(support::Context& ctx, api::ApiClient& client,
                                 const std::string& taskID, std::chrono::seconds patience,
                                 std::string& finalStatus);

}  // namespace quorvane::run
