/*
 * Checks the commands that look names up on the platform: workspaces, scenarios, and the hint that
 * run prints for a scenario name it cannot find. A Tool pairs a workspace on a fake platform with
 * a separate home directory, and calling it runs one command there. The tests script the
 * platform's content and failures first, then compare status, standard output and standard error.
 * Request counts carry over between calls on one Tool, which matters wherever a failure is
 * scheduled by number.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::testing {
namespace {

// The built tool run in the root of a workspace bound to a fake platform (or in `cwd`).
struct Tool {
  PlatformWorkspace w;
  TempDir home;
  // The user configuration goes into home, not the workspace, so a command run outside the
  // workspace still reaches the platform.
  Tool() { w.writeUserConfig(home.path()); }
  ToolResult operator()(std::vector<std::string> args, std::string cwd = {}) {
    return runTool({.args = std::move(args),
                    .cwd = cwd.empty() ? w.root.path() : cwd,
                    .home = home.path(),
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  }
};

TEST(LookupE2eTest, WorkspacesListsWhatTheKeySeesWithTheCurrentOneMarked) {
  Tool tool;
  tool.w.platform.addWorkspace("ws-22", "第二个");
  auto r = tool({"workspaces"});
  EXPECT_EQ(r.status, 0);
  // Ids are padded to the longest one, then two spaces follow: ws-1 gets one space of padding to
  // match the five characters of ws-22.
  EXPECT_EQ(r.out, "* ws-1   workspace ws-1\n  ws-22  第二个\n");
  EXPECT_EQ(r.err, "");
  // Outside a workspace: the same list, nothing marked.
  r = tool({"workspaces"}, tool.home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  ws-1   workspace ws-1\n  ws-22  第二个\n");
  // --json: one event per workspace, then "done".
  r = tool({"workspaces", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"current":true,"id":"ws-1","name":"workspace ws-1","type":"workspace","v":1})"
            "\n"
            R"({"current":false,"id":"ws-22","name":"第二个","type":"workspace","v":1})"
            "\n"
            R"({"command":"workspaces","exit":0,"type":"done","v":1})"
            "\n");
  EXPECT_EQ(r.err, "");

  // The three successful runs above made one request each, so the fourth is the one the next run
  // makes.
  tool.w.platform.failNth(Route::Workspaces, 4, 500, "broken");
  r = tool({"workspaces"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "workspaces 失败: GET /workspaces 失败: HTTP 500: broken\n");
}

TEST(LookupE2eTest, ScenariosListsTheWorkspacesScenarioNames) {
  Tool tool;
  auto r = tool({"scenarios"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Stored out of order, to show that the list is sorted. A name keeps its subfolder but loses the
  // folder prefix and .scen.m; the file under procs must not appear.
  for (const std::string name : {"tank_test", "pump", "sub/deep"}) {
    tool.w.platform.putFile("ws-1", "/models/scenarios/" + name + ".scen.m", "{}");
  }
  tool.w.platform.putFile("ws-1", "/models/procs/tank.pr.m", "{}");
  r = tool({"scenarios"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pump\nsub/deep\ntank_test\n");
  EXPECT_EQ(r.err, "");
  r = tool({"scenarios", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"name":"pump","type":"scenario","v":1})"
                   "\n"
                   R"({"name":"sub/deep","type":"scenario","v":1})"
                   "\n"
                   R"({"name":"tank_test","type":"scenario","v":1})"
                   "\n"
                   R"({"command":"scenarios","exit":0,"type":"done","v":1})"
                   "\n");

  // Unlike workspaces, scenarios needs an initialised directory, even though home holds a valid
  // user configuration.
  r = tool({"scenarios"}, tool.home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("当前目录尚未初始化")) << r.err;
}

// A scenario run cannot read: the specified warning on standard output, then, when the
// workspace has no scenario of that name, one line on standard error naming the closest; the
// task is submitted all the same.
TEST(LookupE2eTest, RunOfAMissingScenarioNamesTheClosestAndStillSubmits) {
  // In the typo case tank_tset has two letters of tank_test swapped; tank_test2 is one letter
  // further away and is still suggested, while pump is not.
  struct Case {
    std::string name;
    std::vector<std::string> scenarios;
    std::string typed;
    std::string hint;  // standard error
  } cases[] = {
      {"typo",
       {"tank_test", "tank_test2", "pump"},
       "tank_tset",
       "场景 tank_tset 不存在，相近的场景: tank_test, tank_test2\n"},
      {"letter case",
       {"Tank_Test", "pump"},
       "tank_test",
       "场景 tank_test 不存在，相近的场景: Tank_Test\n"},
      {"nothing close",
       {"tank_test", "pump"},
       "zz",
       "场景 zz 不存在，运行 quorvane scenarios 查看全部场景\n"},
      {"no scenarios", {}, "tank", "场景 tank 不存在，Workspace 中没有场景\n"},
      // The file exists and failed for another reason: no hint.
      {"exists", {"broken"}, "broken", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Tool per case restarts the request count and the task ids, which the first-download
    // failure and task-1 below rely on.
    Tool tool;
    for (const auto& s : c.scenarios) {
      tool.w.platform.putFile("ws-1", "/models/scenarios/" + s + ".scen.m", "{}");
    }
    // The download fails with the same 500 in every case, whether or not the scenario exists. The
    // hint therefore has to depend on the workspace's scenario names, not on the error.
    tool.w.platform.failNth(Route::Download, 1, 500, "down");
    tool.w.platform.setTaskScript({{"COMPLETED"}, {}});
    auto r = tool({"run", c.typed});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.hint);
    EXPECT_TRUE(r.out.starts_with("加载场景 " + c.typed +
                                  " 的 statsFilters 失败，将不追加过滤配置: GET /storage/download "
                                  "失败: HTTP 500: down\n提交Quorvane仿真任务，场景: " +
                                  c.typed + " ...\n任务已提交，ID = task-1\n"))
        << r.out;
    EXPECT_EQ(tool.w.platform.submittedParameters().size(), 1u);
  }
}

}  // namespace
}  // namespace quorvane::testing
