#include "run/follow.hpp"

#include <algorithm>
#include <optional>

#include "api/tasks.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace quorvane::run {

using support::Error;
using support::field;
using support::Result;
using support::shownName;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{2000};
// The longest wait between two tries while the platform cannot be reached.
constexpr milliseconds kMaxRetryWait{30000};

std::string shownText(std::string_view text) {
  return support::escapeControls(text, support::ControlText::Lines);
}

// One following of a task: the state of the loop of status and log queries.
class Follower {
 public:
  Follower(support::Context& ctx, api::ApiClient& client, const std::string& taskID,
           std::chrono::seconds patience)
      : ctx_(ctx), client_(client), taskID_(taskID), patience_(patience) {}

  Result<void> run(std::string& finalStatus);

 private:
  // The pause before the next query; false when an interrupt ended it.
  bool pause() { return support::sleepUnlessInterrupted(ctx_, wait_); }
  bool interrupted() const { return support::interruptSignal(ctx_) != 0; }

  // Whether to ask again after the failed query `error`: only for a failure that may pass,
  // while the patience lasts. Says so on standard error the first time and sets the wait.
  bool tryAgainAfter(const Error& error);
  // An answer arrived: says so when contact had been lost, and resets the wait.
  void answered();
  // The following ends before the task does: how to take it up again.
  void endsEarly();
  // Prints the log bytes past what was printed before.
  void showLog(const api::TaskLog& log);
  // The log once the task has ended, asked again while that may help.
  Result<api::TaskLog> finalLog(Result<api::TaskLog> log);

  support::Context& ctx_;
  api::ApiClient& client_;
  const std::string& taskID_;
  std::chrono::seconds patience_;
  std::string lastStatus_;
  std::size_t lastLogLen_ = 0;
  milliseconds wait_ = kPollInterval;
  // When the first of the failed queries since the last answer was made.
  std::optional<milliseconds> lostSince_;
};

bool Follower::tryAgainAfter(const Error& error) {
  if (!error.mayPass() || patience_.count() == 0) return false;
  const milliseconds now = ctx_.clock.monotonic();
  if (!lostSince_) {
    lostSince_ = now;
    wait_ = kPollInterval;
    ctx_.console.err("与平台失去联系: " + shownText(error.message()) + "\n将继续重试，最多 " +
                     std::to_string(patience_.count()) + " 秒。\n");
    support::emit(
        ctx_, "contact",
        {field("id", taskID_), field("state", "lost"), field("message", error.message())});
  } else {
    wait_ = std::min(wait_ * 2, kMaxRetryWait);
  }
  const milliseconds left =
      std::chrono::duration_cast<milliseconds>(patience_) - (now - *lostSince_);
  if (left.count() <= 0) return false;
  wait_ = std::min(wait_, left);
  return true;
}

void Follower::answered() {
  if (lostSince_) {
    ctx_.console.err("已恢复与平台的联系。\n");
    support::emit(ctx_, "contact", {field("id", taskID_), field("state", "back")});
    lostSince_.reset();
  }
  wait_ = kPollInterval;
}

void Follower::endsEarly() {
  ctx_.console.err("任务 " + shownName(taskID_) + " 仍在平台上继续；可以用 quorvane watch " +
                   shownName(taskID_) + " 继续跟踪。\n");
}

void Follower::showLog(const api::TaskLog& log) {
  if (log.Content.size() <= lastLogLen_) return;
  const std::string_view added = std::string_view(log.Content).substr(lastLogLen_);
  ctx_.console.out(shownText(added));
  support::emit(ctx_, "log", {field("id", taskID_), field("text", std::string(added))});
  lastLogLen_ = log.Content.size();
}

Result<api::TaskLog> Follower::finalLog(Result<api::TaskLog> log) {
  while (!log && tryAgainAfter(log.error())) {
    if (!pause()) return support::fail(support::interruptedError());
    log = api::getTaskLog(client_, taskID_);
    if (interrupted()) return support::fail(support::interruptedError());
  }
  if (log) {
    answered();
  } else {
    ctx_.console.err("无法获取任务 " + shownName(taskID_) +
                     " 日志的末尾: " + shownText(log.error().message()) + "\n");
    support::emit(ctx_, "error", {field("id", taskID_), field("message", log.error().message())});
  }
  return log;
}

Result<void> Follower::run(std::string& finalStatus) {
  auto& con = ctx_.console;
  for (;;) {
    if (!pause()) {
      endsEarly();
      return support::fail(support::interruptedError());
    }
    auto task = api::getTask(client_, taskID_);
    if (interrupted()) {
      endsEarly();
      return support::fail(support::interruptedError());
    }
    if (!task) {
      if (tryAgainAfter(task.error())) continue;
      Error e = Error::wrap("获取任务状态失败: %w", task.error());
      if (!task.error().mayPass()) return support::fail(std::move(e));
      endsEarly();
      return support::fail(std::move(e).withExitStatus(support::kExitLostContact));
    }
    answered();
    const std::string status = support::asciiUpper(task->Status);
    if (status != lastStatus_) {
      if (!status.empty()) {
        con.out("\n任务 " + shownName(task->ID) + " 状态: " + shownName(status) + "\n");
        support::emit(ctx_, "status", {field("id", task->ID), field("status", status)});
      }
      lastStatus_ = status;
    }
    const bool ended = status == "COMPLETED" || status == "FAILED";
    if (status == "RUNNING" || ended) {
      auto log = api::getTaskLog(client_, taskID_);
      if (interrupted()) {
        if (!ended) endsEarly();
        return support::fail(support::interruptedError());
      }
      // A log query that fails while the task runs is made again in the next cycle; once the
      // task has ended there is no next cycle, and its last lines must not go missing.
      if (ended) {
        log = finalLog(std::move(log));
        if (!log && interrupted()) return support::fail(support::interruptedError());
      }
      if (log) showLog(*log);
    }
    if (status == "PENDING" || status == "ASSIGNED" || status == "RUNNING") continue;
    finalStatus = status;
    support::emit(ctx_, "finished",
                  {field("id", task->ID), field("status", task->Status),
                   field("failureReason", task->FailureReason)});
    if (status == "COMPLETED") {
      con.out("\n任务 " + shownName(task->ID) + " 已完成。\n");
      return {};
    }
    if (status == "FAILED") {
      con.out("\n任务 " + shownName(task->ID) + " 失败。\n");
      if (!task->FailureReason.empty()) {
        con.out("失败原因: " + shownText(task->FailureReason) + "\n");
      }
      return support::fail("任务失败");
    }
    if (status == "CANCELLED") {
      con.out("\n任务 " + shownName(task->ID) + " 已被取消。\n");
      return support::fail(Error("任务被取消").withExitStatus(support::kExitTaskCancelled));
    }
    con.out("\n任务 " + shownName(task->ID) + " 状态未知: " + shownName(task->Status) + "\n");
    return support::fail(Error("未知任务状态").withExitStatus(support::kExitTaskUnknown));
  }
}

}  // namespace

Result<std::chrono::seconds> followPatience(const support::Env& env) {
  auto value = env.get("QUORVANE_FOLLOW_PATIENCE");
  if (!value) return kDefaultFollowPatience;
  const std::string& v = *value;
  const bool digits = !v.empty() && v.size() <= 9 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    return support::fail("QUORVANE_FOLLOW_PATIENCE 必须是以秒计的非负整数: \"" + v + "\"");
  }
  return std::chrono::seconds(std::stoll(v));
}

Result<void> followTask(support::Context& ctx, api::ApiClient& client, const std::string& taskID,
                        std::chrono::seconds patience, std::string& finalStatus) {
  return Follower(ctx, client, taskID, patience).run(finalStatus);
}

}  // namespace quorvane::run
