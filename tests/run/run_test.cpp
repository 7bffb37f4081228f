#include "run/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/push.hpp"
#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::run {
namespace {

using testing::Answer;
using testing::PlatformWorkspace;
using testing::Route;
using testing::TaskScript;
using testing::TestContext;

const std::string kQuestion =
    "检测到本地有修改/新增 1 个文件，删除 0 个文件。\n"
    "是否先执行 push 将修改同步到服务器? [y/N]: ";
const std::string kDeclined = "继续使用服务器上次同步的代码运行仿真。\n";
const std::string kPushed = "即将上传 1 个文件，删除 0 个文件。\n  上传: a.py\npush 完成。\n";
const std::string kSubmitted = "提交Quorvane仿真任务，场景: s1 ...\n任务已提交，ID = task-1\n";
const std::string kFollowed =
    "\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态: COMPLETED\n\n任务 task-1 已完成。\n";

// A workspace whose scenario "s1" has no statistics filters.
struct RunFixture {
  PlatformWorkspace w;
  TestContext t;

  explicit RunFixture(std::string input = {}) : t(std::move(input)) {
    w.platform.putFile("ws-1", "/models/scenarios/s1.scen.m", R"({"statsFilters":[]})");
  }
  std::string run(const std::vector<std::string>& args = {"s1"}) {
    auto r = cmdRun(t.ctx, w.root.path(), w.cfg, w.info, args);
    EXPECT_EQ(t.console.errText(), "");
    return r ? "ok" : r.error().message();
  }
  std::string out() const { return t.console.outText(); }
  // Brings the stored state up to date without touching this fixture's console or clock.
  void pushNow() {
    TestContext other;
    ASSERT_TRUE(sync::cmdPush(other.ctx, w.root.path(), w.cfg, w.info));
  }
};

TEST(RunTest, WithoutAScenarioNothingIsReadOrSent) {
  RunFixture f;
  auto r = cmdRun(f.t.ctx, f.w.root / "does-not-exist", f.w.cfg, f.w.info, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用法: quorvane run <scenario_name>");
  EXPECT_EQ(f.out(), "");
  EXPECT_TRUE(f.w.platform.requests().empty());
}

TEST(RunTest, WithoutChangesNothingIsAsked) {
  RunFixture f("y\n");
  f.w.root.write("a.py", "a");
  f.pushNow();
  const auto uploads = f.w.platform.requests(Route::Upload).size();
  EXPECT_EQ(f.run({"s1", "extra", "args"}), "ok");
  EXPECT_EQ(f.out(), kSubmitted + kFollowed);
  EXPECT_EQ(f.w.platform.requests(Route::Upload).size(), uploads);
  EXPECT_EQ(
      f.w.platform.submittedParameters(),
      (std::vector<std::string>{R"({"duration":600,"scenarioName":"s1","workspace":"ws-1"})"}));
}

TEST(RunTest, TheAnswerDecidesWhetherToPushFirst) {
  struct Case {
    std::optional<std::string> input;  // nullopt: end of input
    bool pushes;
  } cases[] = {
      {"y\n", true},      {"Y\n", true},         {"yes\n", true},
      {"YES\r\n", true},  {"  y\n", true},       {"\ty more words\n", true},
      {"y", true},        {"n\n", false},        {"no\n", false},
      {"other\n", false}, {"\n", false},         {"yy\n", false},
      {"ja y\n", false},  {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<end of input>"));
    RunFixture f(c.input.value_or(""));
    f.w.root.write("a.py", "a");
    EXPECT_EQ(f.run(), "ok");
    EXPECT_EQ(f.out(), kQuestion + (c.pushes ? kPushed : kDeclined) + kSubmitted + kFollowed);
    EXPECT_EQ(f.w.platform.requests(Route::Upload).size(), c.pushes ? 1u : 0u);
  }
}

TEST(RunTest, AFailedPushEndsTheRun) {
  RunFixture f("y\n");
  f.w.root.write("a.py", "a");
  f.w.root.write("gone.py", "g");
  f.pushNow();
  std::filesystem::remove(f.w.root / "gone.py");
  f.w.platform.failNth(Route::Delete, 1, 500, "broken");  // 503 would be retried
  EXPECT_EQ(f.run(), "删除远端文件 gone.py 失败: POST /storage/delete 失败: HTTP 500: broken");
  EXPECT_EQ(f.out(),
            "检测到本地有修改/新增 0 个文件，删除 1 个文件。\n"
            "是否先执行 push 将修改同步到服务器? [y/N]: "
            "即将上传 0 个文件，删除 1 个文件。\n");
  EXPECT_TRUE(f.w.platform.requests(Route::Submit).empty());
  EXPECT_TRUE(f.w.platform.requests(Route::Task).empty());
}

TEST(RunTest, StatisticsFiltersAndTheSubmittedBody) {
  struct Case {
    std::string name;
    std::string scenario;
    std::optional<std::string> file;  // nullopt: the scenario file does not exist
    std::string warning;
    std::string body;
  } cases[] = {
      {"missing file", "s2", std::nullopt,
       "加载场景 s2 的 statsFilters 失败，将不追加过滤配置: GET /storage/download 失败: HTTP 404: "
       R"({"error":"file not found"})"
       "\n",
       R"({"engineType":"QUORVANE","parameters":{"duration":600,"scenarioName":"s2","workspace":"ws-1"}})"},
      {"empty list", "s2", R"({"statsFilters":[]})", "",
       R"({"engineType":"QUORVANE","parameters":{"duration":600,"scenarioName":"s2","workspace":"ws-1"}})"},
      {"filters", "a & <b>", R"({"statsFilters":["x",1,"y&z"]})", "",
       R"({"engineType":"QUORVANE","parameters":{"duration":600,"scenarioName":"a \u0026 \u003cb\u003e",)"
       R"("stats:filters":["x","y\u0026z"],"workspace":"ws-1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    if (c.file)
      f.w.platform.putFile("ws-1", "/models/scenarios/" + c.scenario + ".scen.m", *c.file);
    EXPECT_EQ(f.run({c.scenario}), "ok");
    EXPECT_EQ(f.out(), c.warning + "提交Quorvane仿真任务，场景: " + c.scenario +
                           " ...\n任务已提交，ID = task-1\n" + kFollowed);
    auto submits = f.w.platform.requests(Route::Submit);
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].body, c.body);
  }
}

TEST(RunTest, FollowsTheTaskUntilItEnds) {
  struct Case {
    std::string name;
    TaskScript script;
    std::vector<std::pair<int, Answer>> taskAnswers, logAnswers;
    std::string out;  // after the submission lines
    std::string result;
    std::size_t logRequests;
  };
  auto log = [](std::string content) {
    return Answer::json(R"({"taskId":"task-1","content":")" + content + R"(","updatedAt":1})");
  };
  const Case cases[] = {
      {"letter case alone is no change",
       {{"pending", "PENDING", "running", "Running", "COMPLETED"}},
       {},
       {},
       "\n任务 task-1 状态: PENDING\n\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态: COMPLETED\n"
       "\n任务 task-1 已完成。\n",
       "ok",
       3},
      {"messages name the ID of the latest answer",
       {{"RUNNING", "COMPLETED"}},
       {{1, Answer::json(R"({"id":"T-9","status":"running"})")}},
       {},
       "\n任务 T-9 状态: RUNNING\n\n任务 task-1 状态: COMPLETED\n\n任务 task-1 已完成。\n",
       "ok",
       3},
      {"growing log",
       {{"ASSIGNED", "RUNNING", "RUNNING", "COMPLETED"}, {"ab", "cd"}},
       {},
       {},
       "\n任务 task-1 状态: ASSIGNED\n\n任务 task-1 状态: RUNNING\nab"
       "cd\n任务 task-1 状态: COMPLETED\n\n任务 task-1 已完成。\n",
       "ok",
       3},
      {"shrinking and failing log",
       {{"RUNNING", "RUNNING", "RUNNING", "RUNNING", "COMPLETED"}},
       {},
       {{1, log("abcd")},
        {2, log("ab")},
        {3, Answer::text(500, "x")},
        {4, log("abcd")},
        {5, log("abcdef")}},
       "\n任务 task-1 状态: RUNNING\nabcd\n任务 task-1 状态: COMPLETED\nef\n任务 task-1 已完成。\n",
       "ok",
       5},
      {"failed with reason",
       {{"RUNNING", "FAILED"}, {"log\n"}, "out of fuel"},
       {},
       {},
       "\n任务 task-1 状态: RUNNING\nlog\n\n任务 task-1 状态: FAILED\n\n任务 task-1 失败。\n"
       "失败原因: out of fuel\n",
       "任务失败",
       2},
      {"failed without reason",
       {{"failed"}},
       {},
       {},
       "\n任务 task-1 状态: FAILED\n\n任务 task-1 失败。\n",
       "任务失败",
       1},
      {"cancelled",
       {{"RUNNING", "cancelled"}, {"a"}},
       {},
       {},
       "\n任务 task-1 状态: RUNNING\na\n任务 task-1 状态: CANCELLED\n\n任务 task-1 已被取消。\n",
       "任务被取消",
       1},
      {"control characters from the platform are shown escaped",
       {{"RUNNING", "FAILED"}, {"\x1B]0;title\x07ok\r\n"}, "bad\x1B[2Jfuel"},
       {{1, Answer::json(R"({"id":"T\u001b[2J","status":"running"})")}},
       {},
       "\n任务 T\\x1b[2J 状态: RUNNING\n\\x1b]0;title\\x07ok\r\n\n任务 task-1 状态: FAILED\n\n"
       "任务 task-1 失败。\n失败原因: bad\\x1b[2Jfuel\n",
       "任务失败",
       3},
      {"empty status", {{""}}, {}, {}, "\n任务 task-1 状态未知: \n", "未知任务状态", 0},
      {"empty status after another",
       {{"RUNNING", ""}},
       {},
       {},
       "\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态未知: \n",
       "未知任务状态",
       1},
      {"unknown status",
       {{"RUNNING", "Paused"}},
       {},
       {},
       "\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态: PAUSED\n\n任务 task-1 状态未知: Paused\n",
       "未知任务状态",
       1},
      {"status query fails",
       {{"RUNNING"}},
       {{2, Answer::text(502, "bad gateway")}},
       {},
       "\n任务 task-1 状态: RUNNING\n",
       "获取任务状态失败: GET /task/task-1 失败: HTTP 502: bad gateway",
       1},
      {"first status query fails",
       {{"RUNNING"}},
       {{1, Answer::text(500, "x")}},
       {},
       "",
       "获取任务状态失败: GET /task/task-1 失败: HTTP 500: x",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.w.platform.setTaskScript(c.script);
    for (const auto& [n, a] : c.taskAnswers) f.w.platform.answerNth(Route::Task, n, a);
    for (const auto& [n, a] : c.logAnswers) f.w.platform.answerNth(Route::TaskLogs, n, a);
    const auto start = f.t.clock.nowUnix();
    EXPECT_EQ(f.run(), c.result);
    EXPECT_EQ(f.out(), kSubmitted + c.out);
    const auto queries = f.w.platform.requests(Route::Task).size();
    // Every status query, the first included, follows one pause of 2 seconds.
    EXPECT_EQ(static_cast<std::size_t>(f.t.clock.sleeps()), queries);
    EXPECT_EQ(f.t.clock.nowUnix() - start, 2 * static_cast<std::int64_t>(queries));
    EXPECT_EQ(f.w.platform.requests(Route::TaskLogs).size(), c.logRequests);
    for (const auto& req : f.w.platform.requests()) {
      const auto route = testing::FakePlatform::routeOf(req);
      if (route == Route::Task) {
        EXPECT_EQ(req.target, "/task/task-1");
      } else if (route == Route::TaskLogs) {
        EXPECT_EQ(req.target, "/task/task-1/logs");
      }
    }
  }
}

// An interrupt at the question ends the run: an interrupted read is no answer, so nothing is
// pushed or submitted.
TEST(RunTest, AnInterruptAtTheQuestionSubmitsNothing) {
  RunFixture f("y\n");
  std::atomic<int> interrupt{0};
  f.t.ctx.interrupt = &interrupt;
  f.t.console.cutRead = [&] {
    interrupt = SIGINT;
    return true;
  };
  f.w.root.write("a.py", "a");
  EXPECT_EQ(f.run(), "操作已中断");
  EXPECT_EQ(f.out(), kQuestion);
  EXPECT_TRUE(f.w.platform.requests().empty());
}

// The first interrupt while the task is followed ends the following at once, in the pause or
// just after a query; the task is left running on the platform.
TEST(RunTest, AnInterruptEndsTheFollowingAtOnce) {
  for (int atPause : {1, 2}) {
    SCOPED_TRACE(atPause);
    RunFixture f;
    f.w.platform.setTaskScript({{"RUNNING", "RUNNING", "RUNNING", "COMPLETED"}});
    std::atomic<int> interrupt{0};
    f.t.ctx.interrupt = &interrupt;
    int pauses = 0;
    f.t.clock.duringSleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 2000);
      if (++pauses == atPause) interrupt = SIGTERM;
    };
    EXPECT_EQ(f.run(), "操作已中断");
    EXPECT_EQ(f.out(), kSubmitted + (atPause == 2 ? "\n任务 task-1 状态: RUNNING\n" : ""));
    EXPECT_EQ(f.w.platform.requests(Route::Task).size(), static_cast<std::size_t>(atPause - 1));
    EXPECT_TRUE(f.w.platform.requests(Route::Other).empty());
  }
}

}  // namespace
}  // namespace quorvane::run
