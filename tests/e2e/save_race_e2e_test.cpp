// A user's save that lands while pull places a download or push rewrites a model file is never
// replaced. The save is made by a preloaded library at the very system call that could lose it.
#include <gtest/gtest.h>

#include "testing/init_pull_fixture.hpp"
#include "testing/run_tool.hpp"

namespace quorvane::testing {
namespace {

class SaveRaceE2eTest : public InitPullFixture {
 protected:
  // Runs the binary in `dir`; with `savePath` set, the "user" saves `content` there just
  // before the first `at` ("rename" or "fsync") that concerns it.
  // With `at` "short-reads", every pread of the tool returns at most 1,000 bytes.
  ToolResult run(std::vector<std::string> args, const std::string& dir, const std::string& at = "",
                 const std::string& savePath = "", const std::string& content = "") {
    std::map<std::string, std::string> env = {
        {"QUORVANE_NO_UPDATE_CHECK", "1"},
        {"PATH", t.env.get("PATH").value_or("")},
        {"FAKE_UV_LOG", t.env.get("FAKE_UV_LOG").value_or("")}};
    if (at == "short-reads") {
      env["LD_PRELOAD"] = QUORVANE_SAVE_RACE_SHIM;
      env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
      env["QUORVANE_SHORT_READS"] = "1";
    } else if (!at.empty()) {
      env["LD_PRELOAD"] = QUORVANE_SAVE_RACE_SHIM;
      // A sanitized build wants its runtime first; the preloaded library comes before it.
      env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
      env["QUORVANE_SAVE_RACE_AT"] = at;
      env["QUORVANE_SAVE_RACE_PATH"] = savePath;
      env["QUORVANE_SAVE_RACE_CONTENT"] = content;
    }
    return runTool({.args = std::move(args), .cwd = dir, .home = t.home.path(), .env = env});
  }

  // A workspace root made by init from the platform's "a.py" = "v1".
  std::string initRoot() {
    platform.putFile("ws1", "/models/pycodes/a.py", "v1");
    auto r = run({"init", "ws1"}, cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    return cwd + "/Demo";
  }

  // What a pull prints when the pycodes category adds `lines`.
  static std::string pullOut(const std::string& lines) {
    return "从远端获取 /models/pycodes 前缀下的文件列表...\n" + lines +
           "从远端获取 /models/procs 前缀下的文件列表...\n"
           "从远端获取 /models/pipelines 前缀下的文件列表...\n"
           "pull 完成。\n";
  }
};

// The place of a new file is taken while the download is placed: the save is backed up, then
// the download placed.
TEST_F(SaveRaceE2eTest, PullBacksUpAFileSavedWhereANewDownloadGoes) {
  const std::string root = initRoot();
  platform.putFile("ws1", "/models/pycodes/b.py", "remote b");

  auto r = run({"pull"}, root, "rename", root + "/pycodes/b.py", "user save");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pullOut("  冲突: pycodes/b.py，本地版本已备份为 b.py.local.bak\n"));
  EXPECT_EQ(tree(root),
            "pycodes/\npycodes/a.py=v1\npycodes/b.py=remote b\npycodes/b.py.local.bak=user save\n");
}

// The local file is saved again between its backup and the placement: each save ends up in a
// backup of its own.
TEST_F(SaveRaceE2eTest, PullBacksUpASaveMadeBetweenTheBackupAndThePlacement) {
  const std::string root = initRoot();
  work.write("Demo/pycodes/a.py", "local edit");
  platform.putFile("ws1", "/models/pycodes/a.py", "v2");

  auto r = run({"pull"}, root, "rename", root + "/pycodes/a.py", "user save");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pullOut("  冲突: pycodes/a.py，本地版本已备份为 a.py.local.bak\n"
                           "  冲突: pycodes/a.py，本地版本已备份为 a.py.local.bak.1\n"));
  EXPECT_EQ(tree(root),
            "pycodes/\npycodes/a.py=v2\npycodes/a.py.local.bak=local edit\n"
            "pycodes/a.py.local.bak.1=user save\n");
}

// A model file saved while push rewrites its package list keeps the save; the push stops
// before sending anything and says why.
TEST_F(SaveRaceE2eTest, PushNeverReplacesAModelSavedWhileItIsRewritten) {
  const std::string root = initRoot();
  work.write("Demo/procs/m.pr.m", R"({"name":"m"})");
  work.write("Demo/pycodes/m/x.py", "x");
  const std::size_t requests = platform.requests().size();

  auto r = run({"push"}, root, "fsync", root + "/procs/m.pr.m", R"({"name":"m","saved":1})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "push 失败: rename " + root +
                       "/procs/m.pr.m: file changed while it was being rewritten\n");
  EXPECT_EQ(work.read("Demo/procs/m.pr.m"), R"({"name":"m","saved":1})");
  EXPECT_EQ(platform.requests().size(), requests);

  r = run({"push"}, root);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(work.read("Demo/procs/m.pr.m"),
            R"({"name":"m","pythonPackageFiles":["x.py"],"saved":1})");
}

// A file system that returns short reads still gets every byte of an upload sent, in order.
TEST_F(SaveRaceE2eTest, PushSendsAWholeFileThroughShortReads) {
  const std::string root = initRoot();
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + ",";
  work.write("Demo/pycodes/big.py", content);

  auto r = run({"push"}, root, "short-reads");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto stored = platform.file("ws1", "/models/pycodes/big.py").value_or("<missing>");
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content);
}

}  // namespace
}  // namespace quorvane::testing
