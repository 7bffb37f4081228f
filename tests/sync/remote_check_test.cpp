#include "sync/remote_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "sync/push.hpp"
#include "testing/fakes.hpp"
#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::sync {
namespace {

using testing::PlatformWorkspace;
using testing::Route;
using testing::TestContext;

// The outcome of one push: "ok" or the error with its exit status, and what was printed.
struct Outcome {
  std::string result;
  std::string out;
};

Outcome push(PlatformWorkspace& w, const PushOptions& options = {}, std::string input = {},
             bool terminal = false) {
  TestContext t(std::move(input));
  t.console.setInTerminal(terminal);
  auto r = cmdPush(t.ctx, w.root.path(), w.cfg, w.info, options);
  if (r) return {"ok", t.console.outText()};
  return {"[" + std::to_string(r.error().exitStatus()) + "] " + r.error().message(),
          t.console.outText()};
}

std::size_t changesSent(const PlatformWorkspace& w) {
  return w.platform.requests(Route::Upload).size() + w.platform.requests(Route::Delete).size();
}

const std::string kHowOn =
    "先执行 `quorvane pull` 取回平台上的版本 (不同的本地文件会保存为 .local.bak)，"
    "用 `quorvane diff PATH` 比较，再 push；或用 `quorvane push --force` 以本地版本覆盖。";

// Each way the platform can move on under a push: the push sends nothing, names the path and
// what happened, and keeps the local files and the stored state; --force then sends as before.
TEST(RemoteCheckTest, AChangeOnThePlatformStopsThePushBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<void(PlatformWorkspace&)> local;   // after the first push
    std::function<void(PlatformWorkspace&)> remote;  // a colleague, after the first push
    std::string line;
  } cases[] = {
      {"overwrite a file changed there", [](auto& w) { w.root.write("pycodes/pkg/m1.py", "mine"); },
       [](auto& w) { w.platform.putFile("ws-1", "/models/pycodes/pkg/m1.py", "theirs"); },
       "  平台上已修改: pycodes/pkg/m1.py\n"},
      {"delete a file changed there", [](auto& w) { w.root.remove("pycodes/pkg/m1.py"); },
       [](auto& w) { w.platform.putFile("ws-1", "/models/pycodes/pkg/m1.py", "theirs"); },
       "  平台上已修改: pycodes/pkg/m1.py\n"},
      {"add a file added there", [](auto& w) { w.root.write("pycodes/new.py", "mine"); },
       [](auto& w) { w.platform.putFile("ws-1", "/models/pycodes/new.py", "theirs"); },
       "  平台上已新增: pycodes/new.py\n"},
      {"change a file deleted there", [](auto& w) { w.root.write("procs/a/tank.pr.m", "{}"); },
       [](auto& w) { w.platform.removeFile("ws-1", "/models/procs/tank.pr.m"); },
       "  平台上已删除: procs/a/tank.pr.m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformWorkspace w;
    w.root.write("pycodes/pkg/m1.py", "base");
    w.root.write("procs/a/tank.pr.m", R"({"a":1})");
    ASSERT_EQ(push(w).result, "ok");
    c.local(w);
    c.remote(w);
    const auto remoteBefore = w.remoteFiles();
    const std::string stateBefore = w.root.read(".quorvane/file_state.json");
    const std::size_t sentBefore = changesSent(w);

    auto r = push(w);
    EXPECT_EQ(r.result,
              "[3] 平台上有 1 个文件在上次同步后被改动，push 会覆盖或删除它们，因此没有上传或"
              "删除任何文件:\n" +
                  c.line + kHowOn);
    EXPECT_EQ(r.out.substr(0, 12), "即将上传");
    EXPECT_EQ(changesSent(w), sentBefore);
    EXPECT_EQ(w.remoteFiles(), remoteBefore);
    EXPECT_EQ(w.root.read(".quorvane/file_state.json"), stateBefore);

    // --force sends what changed locally, as a push always did.
    EXPECT_EQ(push(w, {.check = RemoteCheck::Off}).result, "ok");
    EXPECT_GT(changesSent(w), sentBefore);
  }
}

// What loses nothing goes through: a file deleted on both sides, a platform file push does not
// touch, the platform already holding what is sent, a model moved to another subfolder (its
// remote name keeps the recorded content), and a first push of new files, which only lists.
TEST(RemoteCheckTest, WhatLosesNothingIsNoConflict) {
  PlatformWorkspace w;
  w.root.write("pycodes/gone.py", "g");
  w.root.write("pycodes/same.py", "s");
  w.root.write("procs/a/tank.pr.m", R"({"a":1})");
  ASSERT_EQ(push(w).result, "ok");

  w.root.remove("pycodes/gone.py");
  w.platform.removeFile("ws-1", "/models/pycodes/gone.py");
  w.platform.putFile("ws-1", "/models/pycodes/theirs.py", "t");
  w.root.write("pycodes/same.py", "both");
  w.platform.putFile("ws-1", "/models/pycodes/same.py", "both");
  w.root.write("procs/b/tank.pr.m", w.root.read("procs/a/tank.pr.m"));
  w.root.remove("procs/a/tank.pr.m");
  w.root.write("pycodes/fresh.py", "f");
  const auto downloads = w.platform.requests(Route::Download).size();
  EXPECT_EQ(push(w).result, "ok");
  // Only the names that exist on the platform and would be overwritten were fetched.
  EXPECT_EQ(w.platform.requests(Route::Download).size() - downloads, 2u);
  EXPECT_EQ(w.remoteFiles().at("/models/pycodes/theirs.py"), "t");
  EXPECT_EQ(w.remoteFiles().at("/models/pycodes/fresh.py"), "f");
}

// QUORVANE_PUSH_CHECK=off skips the check for every push, as --force does for one.
TEST(RemoteCheckTest, TheEnvironmentTurnsTheCheckOff) {
  PlatformWorkspace w;
  w.root.write("pycodes/a.py", "base");
  ASSERT_EQ(push(w).result, "ok");
  w.root.write("pycodes/a.py", "mine");
  w.platform.putFile("ws-1", "/models/pycodes/a.py", "theirs");
  TestContext t;
  t.env.set("QUORVANE_PUSH_CHECK", "off");
  const auto lists = w.platform.requests(Route::List).size();
  ASSERT_TRUE(cmdPush(t.ctx, w.root.path(), w.cfg, w.info));
  EXPECT_EQ(w.platform.requests(Route::List).size(), lists);
  EXPECT_EQ(w.remoteFiles().at("/models/pycodes/a.py"), "mine");
}

// Deletions past the limit: asked on a terminal (only "y" goes on), refused without one, and
// --max-delete sets the limit; ordinary deletions never meet it.
TEST(RemoteCheckTest, BigDeletionsAskFirst) {
  auto workspace = [](PlatformWorkspace& w) {
    for (int i = 0; i < 30; ++i) w.root.write("pycodes/f" + std::to_string(i) + ".py", "x");
    w.root.write("procs/a.pr.m", "{}");
    w.root.write("procs/b.pr.m", "{}");
    ASSERT_EQ(push(w).result, "ok");
  };
  {
    SCOPED_TRACE("a renamed folder of three files");
    PlatformWorkspace w;
    workspace(w);
    for (int i = 0; i < 3; ++i) {
      w.root.write("pycodes/lib/f" + std::to_string(i) + ".py", "x");
      w.root.remove("pycodes/f" + std::to_string(i) + ".py");
    }
    EXPECT_EQ(push(w).result, "ok");
  }
  {
    SCOPED_TRACE("emptying procs");
    PlatformWorkspace w;
    workspace(w);
    w.root.remove("procs");
    auto r = push(w);
    EXPECT_EQ(r.result,
              "[4] push 将删除平台上 procs 的全部 2 个文件，没有上传或删除任何文件。"
              "确认要删除时用 `quorvane push --max-delete N` 放宽限制，或用 `quorvane push "
              "--force`。");
    EXPECT_EQ(changesSent(w), 0u + w.platform.requests(Route::Upload).size());
    EXPECT_EQ(w.platform.requests(Route::Delete).size(), 0u);

    r = push(w, {}, "n\n", true);
    EXPECT_EQ(r.out,
              "即将上传 0 个文件，删除 2 个文件。\n"
              "push 将删除平台上 procs 的全部 2 个文件:\n  删除: procs/a.pr.m\n  删除: "
              "procs/b.pr.m\n确定要删除这些文件吗? [y/N]: ");
    EXPECT_EQ(r.result.substr(0, 3), "[4]");
    EXPECT_EQ(w.platform.requests(Route::Delete).size(), 0u);

    r = push(w, {}, "y\n", true);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(w.platform.requests(Route::Delete).size(), 2u);
  }
  {
    SCOPED_TRACE("more than half, then --max-delete");
    PlatformWorkspace w;
    workspace(w);
    for (int i = 0; i < 20; ++i) w.root.remove("pycodes/f" + std::to_string(i) + ".py");
    EXPECT_EQ(push(w).result.substr(0, 70).substr(0, 3), "[4]");
    EXPECT_EQ(push(w, {.limit = {.maxDelete = 19}}).result.substr(0, 3), "[4]");
    EXPECT_EQ(push(w, {.limit = {.maxDelete = 20}}).result, "ok");
    EXPECT_EQ(w.platform.requests(Route::Delete).size(), 20u);
  }
}

// Two local files that the layout stores under one remote name are refused before anything is
// sent, whatever the check: one would silently replace the other.
TEST(RemoteCheckTest, TwoFilesForOneRemoteNameAreRefused) {
  PlatformWorkspace w;
  w.root.write("procs/a/tank.pr.m", "{}");
  w.root.write("procs/b/tank.pr.m", R"({"b":1})");
  w.root.write("util.py", "root");
  w.root.write("pycodes/util.py", "pycodes");
  for (const auto check : {RemoteCheck::On, RemoteCheck::Off}) {
    auto r = push(w, {.check = check});
    EXPECT_EQ(r.result,
              "[1] 以下本地文件会上传为平台上的同一个文件，一个会覆盖另一个，因此没有上传或删除"
              "任何文件:\n  /models/procs/tank.pr.m: procs/a/tank.pr.m procs/b/tank.pr.m\n"
              "  /models/pycodes/util.py: pycodes/util.py util.py\n"
              "请重命名或移走其中的文件后再 push。");
    EXPECT_TRUE(w.platform.requests().empty());
  }
}

}  // namespace
}  // namespace quorvane::sync
