/*
 * Checks the text of status against a workspace that pushes to a fake platform. The tests that
 * need a synced baseline push first, change local files and compare the status output with exact
 * lines. The push helper serves both to set that baseline and to show that the real push does what
 * status announced. Both helpers turn a failure into text, so a comparison also shows the error
 * message.
 */
#include "sync/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "sync/push.hpp"
#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::sync {
namespace {

using testing::PlatformWorkspace;
using testing::TestContext;

// The check on standard error is made here, so each status call in these tests also fails if it
// prints a warning there, even when its standard output matches.
std::string status(const PlatformWorkspace& w) {
  TestContext t;
  auto r = cmdStatus(t.ctx, w.root.path());
  EXPECT_EQ(t.console.errText(), "");
  return r ? t.console.outText() : "error: " + r.error().message();
}

std::string push(PlatformWorkspace& w) {
  TestContext t;
  auto r = cmdPush(t.ctx, w.root.path(), w.cfg, w.info);
  return r ? t.console.outText() : "error: " + r.error().message();
}

// Goes through two rounds of status, push, status. After each push the second status must find
// nothing, which shows that the push recorded everything status compares with.
TEST(StatusTest, TellsWhatTheNextPushDoesWithoutDoingIt) {
  PlatformWorkspace w;
  w.root.write("pycodes/a.py", "a");
  w.root.write("pycodes/b.py", "b");
  w.root.write("procs/engine.pr.m", "{ }");
  w.root.write("pycodes/engine/core.py", "c");
  ASSERT_EQ(status(w),
            "  更新模型: procs/engine.pr.m (pythonPackageFiles)\n"
            "  新增: procs/engine.pr.m\n  新增: pycodes/a.py\n  新增: pycodes/b.py\n"
            "  新增: pycodes/engine/core.py\n"
            "下次 push 将上传 4 个文件（新增 4 个，修改 0 个），删除 0 个文件。\n");
  ASSERT_TRUE(push(w).starts_with("即将上传 4 个文件，删除 0 个文件。\n"));
  EXPECT_EQ(status(w), "没有检测到本地修改。\n");

  w.root.write("pycodes/a.py", "a2");
  std::filesystem::remove(w.root / "pycodes/b.py");
  w.root.write("pycodes/new.py", "n");
  // A new file in pycodes/engine also changes the list of package files in procs/engine.pr.m,
  // which the test never edits. That makes 4 uploads: two new files (util.py, new.py) and two
  // modified ones (engine.pr.m, a.py).
  w.root.write("pycodes/engine/util.py", "u");
  // Taken before status runs and compared after it: status must announce the model update without
  // writing the model, the state or the stat cache, and without sending a request.
  const std::string model = w.root.read("procs/engine.pr.m");
  const std::string state = w.root.read(".quorvane/file_state.json");
  const std::string cache = w.root.read(".quorvane/stat_cache");
  const auto requests = w.platform.requests().size();
  EXPECT_EQ(status(w),
            "  更新模型: procs/engine.pr.m (pythonPackageFiles)\n"
            "  修改: procs/engine.pr.m\n  修改: pycodes/a.py\n  新增: pycodes/engine/util.py\n"
            "  新增: pycodes/new.py\n  删除: pycodes/b.py\n"
            "下次 push 将上传 4 个文件（新增 2 个，修改 2 个），删除 1 个文件。\n");
  EXPECT_EQ(w.root.read("procs/engine.pr.m"), model);
  EXPECT_EQ(w.root.read(".quorvane/file_state.json"), state);
  EXPECT_EQ(w.root.read(".quorvane/stat_cache"), cache);
  EXPECT_EQ(w.platform.requests().size(), requests);

  EXPECT_EQ(push(w),
            "即将上传 4 个文件，删除 1 个文件。\n  上传: procs/engine.pr.m\n  上传: pycodes/a.py\n"
            "  上传: pycodes/engine/util.py\n  上传: pycodes/new.py\n  删除: pycodes/b.py\n"
            "push 完成。\n");
  EXPECT_EQ(status(w), "没有检测到本地修改。\n");
}

#ifndef _WIN32
// POSIX only: names with control characters. Such names (a pull may have taken them from the
// platform) reach the terminal escaped in every human line of status and push.
TEST(StatusTest, ControlCharactersInNamesAreShownEscaped) {
  PlatformWorkspace w;
  // The \a in the name is the bell character, byte 0x07, so the expected output shows it as \x07.
  w.root.write("pycodes/b\a.py", "b");
  ASSERT_TRUE(push(w).starts_with("即将上传 1 个文件"));
  std::filesystem::remove(w.root / "pycodes/b\a.py");
  // ESC [31m would turn the terminal text red and ESC ]0; would begin setting its title, so raw
  // names could alter the display instead of being shown.
  w.root.write("pycodes/a\x1b[31m.py", "a");
  w.root.write("procs/m\x1b]0;t.pr.m", "{ }");
  EXPECT_EQ(status(w),
            "  新增: procs/m\\x1b]0;t.pr.m\n  新增: pycodes/a\\x1b[31m.py\n"
            "  删除: pycodes/b\\x07.py\n"
            "下次 push 将上传 2 个文件（新增 2 个，修改 0 个），删除 1 个文件。\n");
  EXPECT_EQ(push(w),
            "即将上传 2 个文件，删除 1 个文件。\n  上传: procs/m\\x1b]0;t.pr.m\n"
            "  上传: pycodes/a\\x1b[31m.py\n  删除: pycodes/b\\x07.py\npush 完成。\n");
}
#endif

TEST(StatusTest, CasesAgainstAPushedWorkspace) {
  struct Case {
    std::string name;
    std::function<void(const PlatformWorkspace&)> change;
    std::string want;
  } cases[] = {
      {"content changed and changed back",
       [](const PlatformWorkspace& w) {
         w.root.write("pycodes/a.py", "x");
         w.root.write("pycodes/a.py", "a");
       },
       "没有检测到本地修改。\n"},
      {"model moved into a subfolder keeps its remote name",
       [](const PlatformWorkspace& w) {
         // Both paths map to the same remote name, so the old path must not count as a deletion:
         // that would remove the file the upload has just written. Hence one upload and no
         // deletion.
         w.root.write("procs/sub/m.pr.m", w.root.read("procs/m.pr.m"));
         std::filesystem::remove(w.root / "procs/m.pr.m");
       },
       "  新增: procs/sub/m.pr.m\n"
       "下次 push 将上传 1 个文件（新增 1 个，修改 0 个），删除 0 个文件。\n"},
      {"newly ignored file is deleted",
       [](const PlatformWorkspace& w) { w.root.write(".quorvane/ignore.txt", "a.py\n"); },
       "  删除: pycodes/a.py\n"
       "下次 push 将上传 0 个文件（新增 0 个，修改 0 个），删除 1 个文件。\n"},
      {"state unreadable: everything is new",
       [](const PlatformWorkspace& w) { w.root.write(".quorvane/file_state.json", "{"); },
       "  新增: procs/m.pr.m\n  新增: pycodes/a.py\n"
       "下次 push 将上传 2 个文件（新增 2 个，修改 0 个），删除 0 个文件。\n"},
  };
  // Each case gets its own workspace and first push, so no change leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformWorkspace w;
    w.root.write("pycodes/a.py", "a");
    w.root.write("procs/m.pr.m", "{}");
    ASSERT_TRUE(push(w).starts_with("即将上传 2 个文件，删除 0 个文件。\n"));
    c.change(w);
    EXPECT_EQ(status(w), c.want);
  }
}

}  // namespace
}  // namespace quorvane::sync
