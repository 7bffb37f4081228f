#include "sync/lookup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::sync {
namespace {

using testing::PlatformWorkspace;
using testing::Route;
using testing::TestContext;

// Only "/models/scenarios/NAME.scen.m" with a non-empty NAME is a scenario; nested ones keep
// their folder (run takes them so), names with control characters are shown escaped.
TEST(LookupTest, ScenariosAreTheNamesRunTakesInByteOrder) {
  PlatformWorkspace w;
  for (const std::string name :
       {"/models/scenarios/b.scen.m", "/models/scenarios/B.scen.m", "/models/scenarios/a.scen.m",
        "/models/scenarios/sub/c.scen.m", "/models/scenarios/.scen.m",
        "/models/scenarios/notes.txt", "/models/scenarios/x.scen.m.bak",
        "/models/scenarios/e\x1b[2J.scen.m", "/models/procs/p.scen.m"}) {
    w.platform.putFile("ws-1", name, "{}");
  }
  TestContext t;
  ASSERT_TRUE(cmdScenarios(t.ctx, w.cfg, "ws-1"));
  EXPECT_EQ(t.console.outText(), "B\na\nb\ne\\x1b[2J\nsub/c\n");
  auto lists = w.platform.requests(Route::List);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].queryValue("prefix"), "/models/scenarios/");
  EXPECT_EQ(lists[0].header("X-Workspace-Id"), "ws-1");
}

// The list belongs to the key: the request names no workspace, and only the current one is
// marked.
TEST(LookupTest, WorkspacesMarkTheCurrentOneAndNameNoWorkspace) {
  PlatformWorkspace w;
  w.platform.addWorkspace("ws-22", "第二个");
  struct Case {
    std::string current;
    std::string out;
  } cases[] = {
      {"ws-1", "* ws-1   workspace ws-1\n  ws-22  第二个\n"},
      {"ws-22", "  ws-1   workspace ws-1\n* ws-22  第二个\n"},
      {"", "  ws-1   workspace ws-1\n  ws-22  第二个\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    TestContext t;
    ASSERT_TRUE(cmdWorkspaces(t.ctx, w.cfg, c.current));
    EXPECT_EQ(t.console.outText(), c.out);
  }
  for (const auto& req : w.platform.requests(Route::Workspaces)) {
    EXPECT_EQ(req.header("X-Workspace-Id"), "<absent>");
  }
}

}  // namespace
}  // namespace quorvane::sync
