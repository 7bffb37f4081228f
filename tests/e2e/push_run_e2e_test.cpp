/*
 * Runs the command-line tool against a scripted platform and compares exit status, output and
 * stored files with exact expectations. A test builds a Tool, edits files below its workspace root
 * and runs commands one after another. Later commands depend on the sync state that earlier ones
 * left in the workspace, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::testing {
namespace {

struct Tool {
  PlatformWorkspace w;
  TempDir home;
  // The commands find the platform through HOME, so the configuration must exist before the first
  // call.
  Tool() { w.writeUserConfig(home.path()); }
  ToolResult operator()(std::vector<std::string> args) {
    return runTool({.args = std::move(args),
                    .cwd = w.root.path(),
                    .home = home.path(),
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  }
};

TEST(PushRunE2eTest, PushSendsChangesOnceAndReportsFailures) {
  Tool tool;
  tool.w.root.write("a.py", "a");
  tool.w.root.write("procs/sub/tank.pr.m", "{}");
  auto r = tool({"push"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "即将上传 2 个文件，删除 0 个文件。\n  上传: a.py\n  上传: procs/sub/tank.pr.m\n"
            "push 完成。\n");
  EXPECT_EQ(r.err, "");
  // A file in the root lands below pycodes, and procs/sub/tank.pr.m loses its subdirectory on the
  // way.
  EXPECT_EQ(tool.w.remoteFiles(),
            (std::map<std::string, std::string>{{"/models/procs/tank.pr.m", "{}"},
                                                {"/models/pycodes/a.py", "a"}}));
  r = tool({"push"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "没有检测到本地修改。\n");

  tool.w.root.write("a.py", "a2");
  // The first push made uploads 1 and 2 and the second made none, so number 3 is the a.py upload
  // below.
  tool.w.platform.failNth(Route::Upload, 3, 500, "disk full");
  r = tool({"push"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "即将上传 1 个文件，删除 0 个文件。\n");
  EXPECT_EQ(r.err, "push 失败: 上传 a.py 失败: POST /storage/upload 失败: HTTP 500: disk full\n");
}

TEST(PushRunE2eTest, StatusNeedsNoConfigurationAndSendsNothing) {
  Tool tool;
  tool.w.root.write("a.py", "a");
  // Without this baseline a.py would be listed as new instead of modified.
  ASSERT_EQ(tool({"push"}).status, 0);
  tool.w.root.write("a.py", "a2");
  tool.w.root.write("b.py", "b");
  // Taken after the push, so equality at the end means that status itself sent nothing.
  const auto requests = tool.w.platform.requests().size();
  TempDir emptyHome;  // no configuration at all: status must not ask for one
  auto r = runTool({.args = {"status"},
                    .cwd = tool.w.root.path(),
                    .home = emptyHome.path(),
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "  修改: a.py\n  新增: b.py\n"
            "下次 push 将上传 2 个文件（新增 1 个，修改 1 个），删除 0 个文件。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tool.w.platform.requests().size(), requests);
  EXPECT_FALSE(emptyHome.exists(".quorvane"));

  TempDir plain;
  r = runTool({.args = {"status"}, .cwd = plain.path(), .home = emptyHome.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "当前目录尚未初始化，请先执行 `quorvane init <workspace_id>`: open " +
                       plain.path() + "/.quorvane/workspace_id.json: No such file or directory\n");
}

TEST(PushRunE2eTest, RunEndsWithTheTask) {
  struct Case {
    TaskScript script;
    int status;
    std::string tail, err;
  } cases[] = {
      {{{"RUNNING", "COMPLETED"}, {"step 1\n"}},
       0,
       "\n任务 task-1 状态: RUNNING\nstep 1\n\n任务 task-1 状态: COMPLETED\n\n任务 task-1 "
       "已完成。\n",
       ""},
      {{{"FAILED"}, {}, "diverged"},
       1,
       "\n任务 task-1 状态: FAILED\n\n任务 task-1 失败。\n失败原因: diverged\n",
       "run 失败: 任务失败\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh platform for each case keeps the ID at task-1 and the list of submissions at one
    // entry.
    Tool tool;
    tool.w.platform.putFile("ws-1", "/models/scenarios/s1.scen.m", R"({"statsFilters":["k"]})");
    tool.w.platform.setTaskScript(c.script);
    auto r = tool({"run", "s1"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "提交Quorvane仿真任务，场景: s1 ...\n任务已提交，ID = task-1\n" + c.tail);
    EXPECT_EQ(r.err, c.err);
    // statsFilters from the stored scenario arrives as "stats:filters"; neither the command line
    // nor the scenario gives the duration.
    EXPECT_EQ(
        tool.w.platform.submittedParameters(),
        (std::vector<std::string>{
            R"({"duration":600,"scenarioName":"s1","stats:filters":["k"],"workspace":"ws-1"})"}));
  }
}

}  // namespace
}  // namespace quorvane::testing
