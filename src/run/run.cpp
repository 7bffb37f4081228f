#include "run/run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "api/tasks.hpp"
#include "run/follow.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/push.hpp"
#include "sync/push_plan.hpp"
#include "sync/transfers.hpp"
#include "workspace/task_journal.hpp"

namespace quorvane::run {

using support::Error;
using support::JsonValue;
using support::Result;
using support::shownName;

namespace {

Error interrupted() { return support::interruptedError(); }

// The journal is a convenience: a failure to write it is told, and the run goes on.
void journalSubmission(support::Context& ctx, const std::string& root, const std::string& id,
                       const std::string& scenario) {
  if (auto r = workspace::recordSubmission(root, ctx.clock.nowUnix(), id, scenario); !r) {
    ctx.console.err("记录已提交的任务失败: " + r.error().message() + "\n");
  }
}

// Follows `taskID` and adds its outcome to the journal once the following saw it.
Result<void> followAndRecord(support::Context& ctx, const std::string& root, api::ApiClient& client,
                             const std::string& taskID, std::chrono::seconds patience) {
  std::string outcome;
  auto result = followTask(ctx, client, taskID, patience, outcome);
  if (!outcome.empty()) {
    if (auto r = workspace::recordOutcome(root, ctx.clock.nowUnix(), taskID, outcome); !r) {
      ctx.console.err("记录任务结果失败: " + r.error().message() + "\n");
    }
  }
  return result;
}

// How many close scenario names the hint after a missing scenario shows at most.
constexpr std::size_t kMaxSuggestions = 3;

// The scenario names close to `scenario` (letter case aside): at most a third of its length in
// edits (at least two) and fewer than the name's own length, closest first, then in byte order.
std::vector<std::string> closeScenarios(const std::string& scenario,
                                        const std::vector<std::string>& names) {
  const std::string typed = support::asciiLower(scenario);
  const std::size_t limit = std::max<std::size_t>(2, typed.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const auto& name : names) {
    const std::size_t d = support::editDistance(typed, support::asciiLower(name));
    if (d <= limit && d < name.size()) near.emplace_back(d, name);
  }
  std::ranges::sort(near);
  std::vector<std::string> out;
  for (auto& [d, name] : near) {
    if (out.size() == kMaxSuggestions) break;
    out.push_back(std::move(name));
  }
  return out;
}

// After the scenario file could not be read: when the workspace has no scenario of that name,
// one line on standard error says so and names the closest ones. Nothing is said when the
// listing fails too, or when the scenario exists (its file failed for another reason).
void suggestScenarios(support::Context& ctx, api::ApiClient& client, const std::string& scenario) {
  auto names = api::listScenarioNames(client);
  if (!names || std::ranges::binary_search(*names, scenario)) return;
  std::string line = "场景 " + shownName(scenario) + " 不存在";
  if (names->empty()) {
    line += "，Workspace 中没有场景";
  } else if (auto near = closeScenarios(scenario, *names); near.empty()) {
    line += "，运行 quorvane scenarios 查看全部场景";
  } else {
    line += "，相近的场景: ";
    for (std::size_t i = 0; i < near.size(); ++i) line += (i > 0 ? ", " : "") + shownName(near[i]);
  }
  ctx.console.err(line + "\n");
}

}  // namespace

Result<void> cmdRun(support::Context& ctx, const std::string& root, const config::Config& cfg,
                    const workspace::WorkspaceInfo& info, const std::vector<std::string>& args,
                    const RunOptions& options) {
  if (args.empty()) return support::fail("用法: quorvane run <scenario_name>");
  const std::string& scenario = args[0];
  auto& con = ctx.console;
  TRY_ASSIGN(const auto patience, followPatience(ctx.env));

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
    bool push = options.push == PushFirst::Yes;
    if (options.push == PushFirst::Ask) {
      // Events are read by a program, which cannot answer.
      if (ctx.events != nullptr) {
        return support::fail(Error("有本地改动，是否先 push 需要用 --push 或 --no-push 说明")
                                 .withExitStatus(support::kExitUsage));
      }
      con.out("是否先执行 push 将修改同步到服务器? [y/N]: ");
      const auto answer = con.readLine();
      // An interrupted read is no answer at all: the run ends, and nothing is submitted.
      if (support::interruptSignal(ctx) != 0) return support::fail(interrupted());
      push = support::isYesAnswer(answer.value_or(""));
    }
    if (push) {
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
  if (support::interruptSignal(ctx) != 0) return support::fail(interrupted());
  if (loaded) {
    filters = std::move(*loaded);
  } else {
    con.out("加载场景 " + scenario + " 的 statsFilters 失败，将不追加过滤配置: " +
            support::escapeControls(loaded.error().message(), support::ControlText::Lines) + "\n");
    suggestScenarios(ctx, *client, scenario);
    if (support::interruptSignal(ctx) != 0) return support::fail(interrupted());
  }

  JsonValue params = JsonValue::makeObject({
      {"scenarioName", JsonValue::makeString(scenario)},
      {"workspace", JsonValue::makeString(info.WorkspaceID)},
      {"duration", JsonValue::makeInt(options.duration)},
  });
  if (!filters.empty()) {
    JsonValue list = JsonValue::makeArray();
    for (auto& f : filters) list.array.push_back(JsonValue::makeString(std::move(f)));
    params.set("stats:filters", std::move(list));
  }

  con.out("提交Quorvane仿真任务，场景: " + scenario + " ...\n");
  TRY_ASSIGN(auto task, api::submitQuorvaneTask(*client, params));
  con.out("任务已提交，ID = " + shownName(task.ID) + "\n");
  support::emit(ctx, "submitted",
                {support::field("id", task.ID), support::field("scenario", scenario)});
  journalSubmission(ctx, root, task.ID, scenario);
  if (options.follow == Follow::Detach) return {};
  return followAndRecord(ctx, root, *client, task.ID, patience);
}

Result<void> cmdWatch(support::Context& ctx, const std::string& root, const config::Config& cfg,
                      const workspace::WorkspaceInfo& info, const std::string& taskID) {
  TRY_ASSIGN(const auto patience, followPatience(ctx.env));
  std::string id = taskID;
  if (id.empty()) {
    auto tasks = workspace::loadTaskJournal(root);
    if (tasks.empty()) {
      return support::fail(
          "这个 Workspace 还没有提交过任务，请给出任务 ID: quorvane watch <task_id>");
    }
    id = tasks.front().id;
  }
  TRY_ASSIGN(auto client, sync::makeClient(ctx, cfg, info.WorkspaceID));
  ctx.console.out("跟踪任务，ID = " + shownName(id) + "\n");
  support::emit(ctx, "watching", {support::field("id", id)});
  return followAndRecord(ctx, root, client, id, patience);
}

Result<void> cmdTasks(support::Context& ctx, const std::string& root, std::size_t count) {
  auto tasks = workspace::loadTaskJournal(root);
  if (tasks.size() > count) tasks.resize(count);
  if (ctx.events == nullptr && tasks.empty()) {
    ctx.console.out("这个 Workspace 还没有提交过任务。\n");
    return {};
  }
  std::string text;
  for (const auto& t : tasks) {
    support::emit(ctx, "task",
                  {support::field("id", t.id), support::field("scenario", t.scenario),
                   support::field("submitted", t.submitted), support::field("outcome", t.outcome),
                   support::field("ended", t.ended)});
    text += support::formatUtc(t.submitted) + "  " + shownName(t.id) + "  " +
            shownName(t.scenario) + "  " + (t.outcome.empty() ? "-" : shownName(t.outcome)) + "\n";
  }
  ctx.console.out(text);
  return {};
}

}  // namespace quorvane::run
