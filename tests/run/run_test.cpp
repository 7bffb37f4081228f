/*
 * Tests running, watching and listing simulation tasks against a fake platform, with a scripted
 * console and a fake clock. A run passes through fixed stages: look for local changes, ask or be
 * told whether to push, submit, then poll the task's status and log until it ends. Most tests
 * script the platform's answers in a RunFixture, call run() and compare the whole output, the
 * requests received and the time slept. Submissions and outcomes also go to a journal in the
 * workspace, which the watch and task list tests read back.
 */
#include "run/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/push.hpp"
#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"
#include "workspace/task_journal.hpp"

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
// Expected on standard error when the following stops although the task may still be running:
// after lost contact or an interrupt.
const std::string kWatchAgain =
    "任务 task-1 仍在平台上继续；可以用 quorvane watch task-1 继续跟踪。\n";
// What the platform's default script yields: two status queries, RUNNING and then COMPLETED, with
// no log text.
const std::string kFollowed =
    "\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态: COMPLETED\n\n任务 task-1 已完成。\n";

// A workspace whose scenario "s1" has no statistics filters.
struct RunFixture {
  PlatformWorkspace w;
  TestContext t;

  // `input` is all that standard input will hold, so an empty string means end of input at the
  // first read. The empty filter list keeps the default scenario free of warnings and extra
  // parameters.
  explicit RunFixture(std::string input = {}) : t(std::move(input)) {
    w.platform.putFile("ws-1", "/models/scenarios/s1.scen.m", R"({"statsFilters":[]})");
  }
  // Runs with `options`; the message of the failure, or "ok". `errText` must be what standard
  // error got.
  std::string run(const std::vector<std::string>& args = {"s1"}, const RunOptions& options = {},
                  const std::string& errText = "") {
    // Output accumulates in the console, so a second run on the same fixture must allow for the
    // text of the first.
    auto r = cmdRun(t.ctx, w.root.path(), w.cfg, w.info, args, options);
    // Checked on every run, so a test that passes no `errText` also proves that standard error
    // stayed empty.
    EXPECT_EQ(t.console.errText(), errText);
    status = r ? 0 : r.error().exitStatus();
    return r ? "ok" : r.error().message();
  }
  // The exit status of the last run.
  int status = -1;
  std::string out() const { return t.console.outText(); }
  // Brings the stored state up to date without touching this fixture's console or clock.
  void pushNow() {
    // A context of its own also leaves the prepared answers in this fixture's input unread.
    // ASSERT_TRUE returns from this helper only; the calling test goes on.
    TestContext other;
    ASSERT_TRUE(sync::cmdPush(other.ctx, w.root.path(), w.cfg, w.info));
  }
};

TEST(RunTest, WithoutAScenarioNothingIsReadOrSent) {
  RunFixture f;
  // The root does not exist, so reading the workspace first would give a different error from the
  // usage message.
  auto r = cmdRun(f.t.ctx, f.w.root / "does-not-exist", f.w.cfg, f.w.info, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用法: quorvane run <scenario_name>");
  EXPECT_EQ(f.out(), "");
  EXPECT_TRUE(f.w.platform.requests().empty());
}

TEST(RunTest, WithoutChangesNothingIsAsked) {
  // The "y" is bait: if the question were asked, it would be accepted and show up in the output.
  RunFixture f("y\n");
  f.w.root.write("a.py", "a");
  f.pushNow();
  // pushNow() has already uploaded a.py, so the count is compared with this value and not with
  // zero.
  const auto uploads = f.w.platform.requests(Route::Upload).size();
  EXPECT_EQ(f.run({"s1", "extra", "args"}), "ok");
  EXPECT_EQ(f.out(), kSubmitted + kFollowed);
  EXPECT_EQ(f.w.platform.requests(Route::Upload).size(), uploads);
  EXPECT_EQ(
      f.w.platform.submittedParameters(),
      (std::vector<std::string>{R"({"duration":600,"scenarioName":"s1","workspace":"ws-1"})"}));
}

// The first word of the line decides, whatever its letter case: "y" or "yes" pushes. So "\ty more
// words" pushes, while "yy" and "ja y" do not. An empty line and the end of input both mean no.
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
    // A push sends one upload for a.py; after a refusal the run still submits, using what the
    // server already has.
    EXPECT_EQ(f.w.platform.requests(Route::Upload).size(), c.pushes ? 1u : 0u);
  }
}

// gone.py is known from the earlier push and then removed locally, which makes the change set 0
// uploads and 1 deletion. When that deletion fails, the run stops before submitting, since the
// server's files would not match the workspace.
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
    // Rows that leave this out expect an empty standard error. The missing scenario gets a
    // suggestion because the fixture has put s1 on the platform.
    std::string hint;  // standard error
  } cases[] = {
      {"missing file", "s2", std::nullopt,
       "加载场景 s2 的 statsFilters 失败，将不追加过滤配置: GET /storage/download 失败: HTTP 404: "
       R"({"error":"file not found"})"
       "\n",
       R"({"engineType":"QUORVANE","parameters":{"duration":600,"scenarioName":"s2","workspace":"ws-1"}})",
       "场景 s2 不存在，相近的场景: s1\n"},
      {"empty list", "s2", R"({"statsFilters":[]})", "",
       R"({"engineType":"QUORVANE","parameters":{"duration":600,"scenarioName":"s2","workspace":"ws-1"}})"},
      {"filters", "a & <b>", R"({"statsFilters":["x",1,"y&z"]})", "",
       R"({"engineType":"QUORVANE","parameters":{"duration":600,"scenarioName":"a \u0026 \u003cb\u003e",)"
       R"("stats:filters":["x","y\u0026z"],"workspace":"ws-1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    // With no file stored, the platform answers the download with 404.
    if (c.file)
      f.w.platform.putFile("ws-1", "/models/scenarios/" + c.scenario + ".scen.m", *c.file);
    EXPECT_EQ(f.run({c.scenario}, {}, c.hint), "ok");
    EXPECT_EQ(f.out(), c.warning + "提交Quorvane仿真任务，场景: " + c.scenario +
                           " ...\n任务已提交，ID = task-1\n" + kFollowed);
    auto submits = f.w.platform.requests(Route::Submit);
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].body, c.body);
  }
}

// The status is shown in upper case and only when it changes. Log requests follow RUNNING,
// COMPLETED and FAILED answers, but not PENDING, ASSIGNED, CANCELLED or unknown ones.
TEST(RunTest, FollowsTheTaskUntilItEnds) {
  struct Case {
    std::string name;
    TaskScript script;
    // Each pair is a request number, counted from 1, and the answer that replaces the scripted
    // one.
    std::vector<std::pair<int, Answer>> taskAnswers, logAnswers;
    std::string out;  // after the submission lines
    std::string result;
    // For example, pending, PENDING, running, Running, COMPLETED makes five queries but only three
    // log requests.
    std::size_t logRequests;
    // 1 is a failed task or a final refusal such as 404, 6 a cancelled task, 7 an unknown status
    // and 8 lost contact.
    int status = 1;  // the exit status, when the result is a failure
  };
  // `content` is pasted into the JSON as it is, so it must not need escaping.
  auto log = [](std::string content) {
    return Answer::json(R"({"taskId":"task-1","content":")" + content + R"(","updatedAt":1})");
  };
  // A replaced answer does not use up a script entry: with {"RUNNING", "COMPLETED"} and answer 1
  // replaced, there are three queries and three log requests. In the shrinking log, "abcd" is
  // printed first; "ab", the 500 and the second "abcd" add nothing, and "abcdef" adds only "ef".
  // The printed length therefore never moves back, and a failed log request while the task runs is
  // passed over.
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
       1,
       6},
      {"control characters from the platform are shown escaped",
       {{"RUNNING", "FAILED"}, {"\x1B]0;title\x07ok\r\n"}, "bad\x1B[2Jfuel"},
       {{1, Answer::json(R"({"id":"T\u001b[2J","status":"running"})")}},
       {},
       "\n任务 T\\x1b[2J 状态: RUNNING\n\\x1b]0;title\\x07ok\r\n\n任务 task-1 状态: FAILED\n\n"
       "任务 task-1 失败。\n失败原因: bad\\x1b[2Jfuel\n",
       "任务失败",
       3},
      {"empty status", {{""}}, {}, {}, "\n任务 task-1 状态未知: \n", "未知任务状态", 0, 7},
      {"empty status after another",
       {{"RUNNING", ""}},
       {},
       {},
       "\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态未知: \n",
       "未知任务状态",
       1,
       7},
      {"unknown status",
       {{"RUNNING", "Paused"}},
       {},
       {},
       "\n任务 task-1 状态: RUNNING\n\n任务 task-1 状态: PAUSED\n\n任务 task-1 状态未知: Paused\n",
       "未知任务状态",
       1,
       7},
      {"status query fails",
       {{"RUNNING"}},
       {{2, Answer::text(502, "bad gateway")}},
       {},
       "\n任务 task-1 状态: RUNNING\n",
       "获取任务状态失败: GET /task/task-1 失败: HTTP 502: bad gateway",
       1,
       8},
      {"first status query fails",
       {{"RUNNING"}},
       {{1, Answer::text(500, "x")}},
       {},
       "",
       "获取任务状态失败: GET /task/task-1 失败: HTTP 500: x",
       0,
       8},
      {"task not found",
       {{"RUNNING"}},
       {{1, Answer::text(404, "task not found")}},
       {},
       "",
       "获取任务状态失败: GET /task/task-1 失败: HTTP 404: task not found",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    // No patience: a failed status query ends the following at once.
    f.t.env.set("QUORVANE_FOLLOW_PATIENCE", "0");
    f.w.platform.setTaskScript(c.script);
    for (const auto& [n, a] : c.taskAnswers) f.w.platform.answerNth(Route::Task, n, a);
    for (const auto& [n, a] : c.logAnswers) f.w.platform.answerNth(Route::TaskLogs, n, a);
    const auto start = f.t.clock.nowUnix();
    // Only lost contact leaves the task's fate open, so only then is the hint to watch it again
    // expected. A 404 also fails the query but exits with 1 and gives no hint.
    const bool lost = c.status == 8;
    EXPECT_EQ(f.run({"s1"}, {}, lost ? kWatchAgain : ""), c.result);
    EXPECT_EQ(f.status, c.result == "ok" ? 0 : c.status);
    EXPECT_EQ(f.out(), kSubmitted + c.out);
    const auto queries = f.w.platform.requests(Route::Task).size();
    // Every status query, the first included, follows one pause of 2 seconds.
    EXPECT_EQ(static_cast<std::size_t>(f.t.clock.sleeps()), queries);
    // The fake clock advances only by what is slept, so this proves the length of the pauses as
    // well as their number.
    EXPECT_EQ(f.t.clock.nowUnix() - start, 2 * static_cast<std::int64_t>(queries));
    EXPECT_EQ(f.w.platform.requests(Route::TaskLogs).size(), c.logRequests);
    // The submitted ID stays in use for requests even when an answer carries another one, such as
    // "T-9"; that ID appears only in messages.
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
  // A valid "y" is waiting in the input, so a run that ignored the interrupt would push and
  // submit.
  RunFixture f("y\n");
  std::atomic<int> interrupt{0};
  f.t.ctx.interrupt = &interrupt;
  // Called during the read: it raises the signal flag and, by returning true, reports the read as
  // cut short.
  f.t.console.cutRead = [&] {
    interrupt = SIGINT;
    return true;
  };
  f.w.root.write("a.py", "a");
  EXPECT_EQ(f.run(), "操作已中断");
  EXPECT_EQ(f.out(), kQuestion);
  // Finding the local changes needs no request either, since the question comes before anything is
  // sent.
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
    // The flag is set from inside the sleep, as a signal handler would do it while the run is
    // waiting.
    f.t.clock.duringSleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 2000);
      if (++pauses == atPause) interrupt = SIGTERM;
    };
    EXPECT_EQ(f.run({"s1"}, {}, kWatchAgain), "操作已中断");
    EXPECT_EQ(f.out(), kSubmitted + (atPause == 2 ? "\n任务 task-1 状态: RUNNING\n" : ""));
    // Each query comes after its pause: an interrupt in pause 1 leaves no query, one in pause 2
    // leaves the first query and its RUNNING line.
    EXPECT_EQ(f.w.platform.requests(Route::Task).size(), static_cast<std::size_t>(atPause - 1));
    // No request of another kind is sent, so the task is not cancelled on the way out.
    EXPECT_TRUE(f.w.platform.requests(Route::Other).empty());
  }
}

// A query that fails for a reason that may pass is made again, with longer waits, until an
// answer comes or the patience has run out; one that will not pass ends the following at once.
// The log of an ended task is asked again the same way, and its loss is told.
TEST(RunTest, TheFollowingOutlastsFailuresThatMayPass) {
  // Both texts stop before the number of seconds, which each case adds from its own patience. The
  // notice is expected once, however many retries follow.
  const std::string lost503 =
      "与平台失去联系: GET /task/task-1 失败: HTTP 503: busy\n将继续重试，最多 ";
  const std::string lostLog =
      "与平台失去联系: GET /task/task-1/logs 失败: HTTP 500: x\n将继续重试，最多 ";
  struct Case {
    std::string name;
    std::string patience;
    TaskScript script;
    std::vector<int> failingTask, failingLog;  // the requests (1-based) answered 503 or 500
    // 0 in the rows where no status request fails.
    int failStatus;                            // of the failing status requests
    std::string out;                           // after the submission lines
    std::string err;
    std::string result;
    int status;
    // Regular pauses before a query and waits before a retry are both sleeps, so they appear here
    // in one sequence.
    std::vector<std::int64_t> pauses;  // the first pauses, in seconds
  };
  const std::string running = "\n任务 task-1 状态: RUNNING\n";
  const std::string completed = "\n任务 task-1 状态: COMPLETED\n";
  const std::string done = "\n任务 task-1 已完成。\n";
  // Retry waits double from 2 seconds, and the last is cut to what is left of the patience. With
  // patience 10 the pauses are 2 and 2 before the first two queries, then 2, 4 and 4 instead of 8,
  // which adds up to 10. With patience 4 the lost log gets waits of 2 and 2. After contact
  // returns, the pause is 2 again. Losing the log's end does not change the result: the task still
  // counts as failed with status 1.
  const Case cases[] = {
      {"contact comes back",
       "600",
       {{"RUNNING", "RUNNING", "RUNNING", "RUNNING", "COMPLETED"}},
       {2, 3, 4},
       {},
       503,
       running + completed + done,
       lost503 + "600 秒。\n已恢复与平台的联系。\n",
       "ok",
       0,
       {2, 2, 2, 4, 8, 2}},
      {"contact lost for good",
       "10",
       {{"RUNNING"}},
       {2, 3, 4, 5, 6, 7, 8},
       {},
       503,
       running,
       lost503 + "10 秒。\n" + kWatchAgain,
       "获取任务状态失败: GET /task/task-1 失败: HTTP 503: busy",
       8,
       {2, 2, 2, 4, 4}},
      {"an answer that will not pass",
       "600",
       {{"RUNNING"}},
       {2},
       {},
       401,
       running,
       "",
       "获取任务状态失败: GET /task/task-1 失败: HTTP 401: busy",
       1,
       {2, 2}},
      {"the end of the log comes late",
       "600",
       {{"COMPLETED"}, {"all\n"}},
       {},
       {1, 2},
       0,
       completed + "all\n" + done,
       lostLog + "600 秒。\n已恢复与平台的联系。\n",
       "ok",
       0,
       {2, 2, 4}},
      {"the end of the log is lost",
       "4",
       {{"RUNNING", "FAILED"}, {"a\n", "all\n"}},
       {},
       {2, 3, 4, 5},
       0,
       running + "a\n" + "\n任务 task-1 状态: FAILED\n\n任务 task-1 失败。\n",
       lostLog +
           "4 秒。\n无法获取任务 task-1 日志的末尾: GET /task/task-1/logs 失败: HTTP 500: x\n",
       "任务失败",
       1,
       {2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.t.env.set("QUORVANE_FOLLOW_PATIENCE", c.patience);
    f.w.platform.setTaskScript(c.script);
    // More requests are set to fail than the patience allows, so those cases end by running out of
    // time and not by an answer.
    for (int n : c.failingTask) {
      f.w.platform.answerNth(Route::Task, n, Answer::text(c.failStatus, "busy"));
    }
    for (int n : c.failingLog) f.w.platform.answerNth(Route::TaskLogs, n, Answer::text(500, "x"));
    std::vector<std::int64_t> pauses;
    f.t.clock.duringSleep = [&](std::chrono::milliseconds d) {
      pauses.push_back(static_cast<std::int64_t>(d.count() / 1000));
    };
    EXPECT_EQ(f.run({"s1"}, {}, c.err), c.result);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out(), kSubmitted + c.out);
    // Only the leading pauses are compared. Taking the smaller size keeps resize() from padding a
    // short list with zeros.
    pauses.resize(std::min(pauses.size(), c.pauses.size()));
    EXPECT_EQ(pauses, c.pauses);
  }
}

// The value is checked before submission; otherwise a task would already be running when the run
// gives up.
TEST(RunTest, APatienceThatIsNoNumberIsRefusedBeforeAnyRequest) {
  RunFixture f;
  f.t.env.set("QUORVANE_FOLLOW_PATIENCE", "10m");
  EXPECT_EQ(f.run(), "QUORVANE_FOLLOW_PATIENCE 必须是以秒计的非负整数: \"10m\"");
  EXPECT_TRUE(f.w.platform.requests().empty());
}

// --push and --no-push answer the question beforehand, --detach submits without following,
// --duration sets the task's duration; each submission and outcome goes to the journal.
TEST(RunTest, OptionsAnswerTheQuestionBeforehand) {
  // The line that counts the changes is printed in all cases; only the question after it
  // disappears when an option has answered it.
  struct Case {
    std::string name;
    RunOptions options;
    std::string out;
    std::size_t uploads, statusQueries;
    std::string outcome;
  } cases[] = {
      {"push",
       {PushFirst::Yes, Follow::Yes, 600},
       "检测到本地有修改/新增 1 个文件，删除 0 个文件。\n" + kPushed + kSubmitted + kFollowed,
       1,
       2,
       "COMPLETED"},
      {"no push",
       {PushFirst::No, Follow::Yes, 600},
       "检测到本地有修改/新增 1 个文件，删除 0 个文件。\n" + kDeclined + kSubmitted + kFollowed,
       0,
       2,
       "COMPLETED"},
      {"detached, with a duration",
       {PushFirst::No, Follow::Detach, 3600},
       "检测到本地有修改/新增 1 个文件，删除 0 个文件。\n" + kDeclined + kSubmitted,
       0,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // End of input would count as a refusal, so the "push" case could not pass by way of the
    // question.
    RunFixture f;  // no input: a question would read the end of input
    f.w.root.write("a.py", "a");
    EXPECT_EQ(f.run({"s1"}, c.options), "ok");
    EXPECT_EQ(f.out(), c.out);
    EXPECT_EQ(f.w.platform.requests(Route::Upload).size(), c.uploads);
    EXPECT_EQ(f.w.platform.requests(Route::Task).size(), c.statusQueries);
    EXPECT_EQ(f.w.platform.submittedParameters(),
              (std::vector<std::string>{R"({"duration":)" + std::to_string(c.options.duration) +
                                        R"(,"scenarioName":"s1","workspace":"ws-1"})"}));
    auto journal = workspace::loadTaskJournal(f.w.root.path());
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].id, "task-1");
    EXPECT_EQ(journal[0].scenario, "s1");
    // This is the fake clock's starting time. Following the task moves the clock by 4 seconds, so
    // the journal must hold the time of submission, not of the outcome.
    EXPECT_EQ(journal[0].submitted, 1'700'000'000);
    // A detached run never learns how the task ended, so its outcome stays empty.
    EXPECT_EQ(journal[0].outcome, c.outcome);
  }
}

// watch without an ID follows the latest task of the journal; tasks lists them newest first.
TEST(RunTest, WatchAndTasksReadTheJournal) {
  RunFixture f;
  // With an empty journal there is no latest task to fall back on, so watching without an ID
  // fails.
  EXPECT_FALSE(cmdWatch(f.t.ctx, f.w.root.path(), f.w.cfg, f.w.info, ""));
  ASSERT_TRUE(cmdTasks(f.t.ctx, f.w.root.path(), 20));
  EXPECT_EQ(f.out(), "这个 Workspace 还没有提交过任务。\n");
  // Both runs are detached, so this status is first asked for by cmdWatch.
  f.w.platform.setTaskScript({{"CANCELLED"}});
  EXPECT_EQ(f.run({"s1"}, {PushFirst::Ask, Follow::Detach, 600}), "ok");
  // 25 hours change both the date and the hour in the listing: 2023-11-14 22:13:20 becomes
  // 2023-11-15 23:13:20.
  f.t.clock.advance(std::chrono::hours(25));
  EXPECT_EQ(f.run({"s1"}, {PushFirst::Ask, Follow::Detach, 600}), "ok");
  // The console keeps all earlier text, so each check looks only at what was added after `mark`.
  std::size_t mark = f.out().size();
  auto watched = cmdWatch(f.t.ctx, f.w.root.path(), f.w.cfg, f.w.info, "");
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().exitStatus(), support::kExitTaskCancelled);
  EXPECT_EQ(f.out().substr(mark),
            "跟踪任务，ID = task-2\n\n任务 task-2 状态: CANCELLED\n\n任务 task-2 已被取消。\n");
  mark = f.out().size();
  ASSERT_TRUE(cmdTasks(f.t.ctx, f.w.root.path(), 20));
  // Watching has stored CANCELLED for task-2. Nobody followed task-1, so its empty outcome is
  // shown as "-".
  EXPECT_EQ(f.out().substr(mark),
            "2023-11-15 23:13:20  task-2  s1  CANCELLED\n"
            "2023-11-14 22:13:20  task-1  s1  -\n");
  mark = f.out().size();
  // The limit counts from the newest entry, so 1 leaves out task-1.
  ASSERT_TRUE(cmdTasks(f.t.ctx, f.w.root.path(), 1));
  EXPECT_EQ(f.out().substr(mark), "2023-11-15 23:13:20  task-2  s1  CANCELLED\n");
}

}  // namespace
}  // namespace quorvane::run
