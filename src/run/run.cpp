#include "run/run.hpp"

#include <chrono>
#include <optional>

#include "api/tasks.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/push.hpp"
#include "sync/push_plan.hpp"
#include "sync/transfers.hpp"

namespace quorvane::run {

using support::Error;
using support::JsonValue;
using support::Result;
using support::shownName;

namespace {

constexpr std::chrono::milliseconds kPollInterval{2000};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The first word of one answer line: blanks before it skipped, the rest of the line ignored.
// End of input or a read failure gives the empty answer.
std::string readAnswer(support::Console& con) {
  auto line = con.readLine();
  if (!line) return {};
  std::string_view s = *line;
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < s.size() && !isSpace(s[j])) ++j;
  return std::string(s.substr(i, j - i));
}

Error interrupted() { return support::interruptedError(); }

// Polls the task every two seconds until it ends, printing status changes and new log text.
// An interrupt ends the following at once (the pause included); the task goes on on the
// platform.
Result<void> followTask(support::Context& ctx, api::ApiClient& client, const std::string& taskID) {
  auto& con = ctx.console;
  std::string lastStatus;
  std::size_t lastLogLen = 0;
  for (;;) {
    if (!support::sleepUnlessInterrupted(ctx, kPollInterval)) return std::unexpected(interrupted());
    auto task = api::getTask(client, taskID);
    if (support::interruptSignal(ctx) != 0) return std::unexpected(interrupted());
    if (!task) return std::unexpected(Error::wrap("获取任务状态失败: %w", task.error()));
    const std::string status = support::asciiUpper(task->Status);
    if (status != lastStatus) {
      if (!status.empty()) {
        con.out("\n任务 " + shownName(task->ID) + " 状态: " + shownName(status) + "\n");
      }
      lastStatus = status;
    }
    if (status == "RUNNING" || status == "COMPLETED" || status == "FAILED") {
      auto log = api::getTaskLog(client, taskID);
      if (support::interruptSignal(ctx) != 0) return std::unexpected(interrupted());
      if (log && log->Content.size() > lastLogLen) {
        con.out(support::escapeControls(std::string_view(log->Content).substr(lastLogLen),
                                        support::ControlText::Lines));
        lastLogLen = log->Content.size();
      }
    }
    if (status == "PENDING" || status == "ASSIGNED" || status == "RUNNING") continue;
    if (status == "COMPLETED") {
      con.out("\n任务 " + shownName(task->ID) + " 已完成。\n");
      return {};
    }
    if (status == "FAILED") {
      con.out("\n任务 " + shownName(task->ID) + " 失败。\n");
      if (!task->FailureReason.empty()) {
        con.out("失败原因: " +
                support::escapeControls(task->FailureReason, support::ControlText::Lines) + "\n");
      }
      return support::fail("任务失败");
    }
    if (status == "CANCELLED") {
      con.out("\n任务 " + shownName(task->ID) + " 已被取消。\n");
      return support::fail("任务被取消");
    }
    con.out("\n任务 " + shownName(task->ID) + " 状态未知: " + shownName(task->Status) + "\n");
    return support::fail("未知任务状态");
  }
}

}  // namespace

Result<void> cmdRun(support::Context& ctx, const std::string& root, const config::Config& cfg,
                    const workspace::WorkspaceInfo& info, const std::vector<std::string>& args) {
  if (args.empty()) return support::fail("用法: quorvane run <scenario_name>");
  const std::string& scenario = args[0];
  auto& con = ctx.console;

  TRY_ASSIGN(const sync::PushPlan plan, sync::planPush(ctx, root, sync::PlanMode::AsTheyAre));
  // Only a quick look whether to offer a push: the files as they are, before the push brings
  // the model package lists up to date, and every vanished path counted, also one whose remote
  // name a current file still holds. The push works out for itself what it sends.
  const workspace::FileChanges& changes = plan.changes;
  // The push, when there is one, makes the client the task requests then share.
  std::optional<api::ApiClient> client;
  if (!changes.changed.empty() || !changes.deleted.empty()) {
    con.out("检测到本地有修改/新增 " + std::to_string(changes.changed.size()) + " 个文件，删除 " +
            std::to_string(changes.deleted.size()) + " 个文件。\n");
    con.out("是否先执行 push 将修改同步到服务器? [y/N]: ");
    const std::string answer = support::trimSpace(support::asciiLower(readAnswer(con)));
    // An interrupted read is no answer at all: the run ends, and nothing is submitted.
    if (support::interruptSignal(ctx) != 0) return std::unexpected(interrupted());
    if (answer == "y" || answer == "yes") {
      TRY(sync::cmdPush(ctx, root, cfg, info, client));
    } else {
      con.out("继续使用服务器上次同步的代码运行仿真。\n");
    }
  }

  if (!client) {
    TRY_ASSIGN(auto made, sync::makeClient(ctx, cfg, info.WorkspaceID));
    client.emplace(std::move(made));
  }
  std::vector<std::string> filters;
  auto loaded = api::loadScenarioStatsFilters(*client, scenario);
  // Past this point a task would be started: an interrupt until now starts none.
  if (support::interruptSignal(ctx) != 0) return std::unexpected(interrupted());
  if (loaded) {
    filters = std::move(*loaded);
  } else {
    con.out("加载场景 " + scenario + " 的 statsFilters 失败，将不追加过滤配置: " +
            support::escapeControls(loaded.error().message(), support::ControlText::Lines) + "\n");
  }

  JsonValue params = JsonValue::makeObject({
      {"scenarioName", JsonValue::makeString(scenario)},
      {"workspace", JsonValue::makeString(info.WorkspaceID)},
      {"duration", JsonValue::makeInt(600)},
  });
  if (!filters.empty()) {
    JsonValue list = JsonValue::makeArray();
    for (auto& f : filters) list.array.push_back(JsonValue::makeString(std::move(f)));
    params.set("stats:filters", std::move(list));
  }

  con.out("提交Quorvane仿真任务，场景: " + scenario + " ...\n");
  TRY_ASSIGN(auto task, api::submitQuorvaneTask(*client, params));
  con.out("任务已提交，ID = " + shownName(task.ID) + "\n");
  return followTask(ctx, *client, task.ID);
}

Result<void> cmdWatch(support::Context& ctx, const config::Config& cfg,
                      const workspace::WorkspaceInfo& info, const std::string& taskID) {
  TRY_ASSIGN(auto client, sync::makeClient(ctx, cfg, info.WorkspaceID));
  ctx.console.out("跟踪任务，ID = " + taskID + "\n");
  return followTask(ctx, client, taskID);
}

}  // namespace quorvane::run
