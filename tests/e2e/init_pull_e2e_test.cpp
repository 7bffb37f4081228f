/*
 * Runs the built tool's init, pull, push and run commands and checks exit status, exact output and
 * the files left on disk. The first test is one sequence: its steps build on the directory, the
 * remote content and the download count left by earlier ones, so their order matters. The second
 * swaps a fresh root's metadata directory for a link and expects refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "build_info.hpp"
#include "testing/init_pull_fixture.hpp"
#include "testing/run_tool.hpp"

namespace quorvane::testing {
namespace {

class InitPullE2eTest : public InitPullFixture {
 protected:
  // PATH and FAKE_UV_LOG are taken from the fixture's environment object; one that is unset there
  // is passed as an empty string.
  ToolResult run(std::vector<std::string> args, const std::string& dir) {
    return runTool({.args = std::move(args),
                    .cwd = dir,
                    .home = t.home.path(),
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"},
                            {"PATH", t.env.get("PATH").value_or("")},
                            {"FAKE_UV_LOG", t.env.get("FAKE_UV_LOG").value_or("")}}});
  }
};

// init makes the workspace root that pull then works in; failures end with the command's
// failure line and status 1.
TEST_F(InitPullE2eTest, InitThenPull) {
  platform.putFile("ws1", "/models/pycodes/a.py", "v1");
  const std::string root = cwd + "/Demo";

  auto r = run({"init", "ws1"}, cwd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "正在将 Workspace Demo (ws1) 初始化到目录: " + root +
                "\n"
                "拉取远端 /models/pycodes 下的所有文件...\n"
                "  下载: pycodes/a.py\n"
                "拉取远端 /models/procs 下的所有模型...\n"
                "拉取远端 /models/pipelines 下的所有模型...\n"
                "创建 Python 虚拟环境 (.venv)...\n"
                "  提示: 在 pycodes/ 下的一级子目录中均未发现 pyproject.toml，跳过可编辑安装。\n"
                "初始化完成。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(uvCalls(root), "R|venv\nR|pip install --index=" + std::string(build::kUpdateBaseUrl) +
                               "/simple" + " quorvane-stub\n");

  // The directory made by the first init blocks a second. The empty standard output shows that the
  // refusal comes before the first progress line.
  r = run({"init", "ws1"}, cwd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "init 失败: 目标目录已存在，无法在该目录中初始化: " + root + "\n");

  platform.putFile("ws1", "/models/pycodes/a.py", "v2");
  r = run({"pull"}, root);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "从远端获取 /models/pycodes 前缀下的文件列表...\n"
            "  冲突: pycodes/a.py，本地版本已备份为 a.py.local.bak\n"
            "从远端获取 /models/procs 前缀下的文件列表...\n"
            "从远端获取 /models/pipelines 前缀下的文件列表...\n"
            "pull 完成。\n");
  EXPECT_EQ(tree(root), "pycodes/\npycodes/a.py=v2\npycodes/a.py.local.bak=v1\n");

  // The number counts requests of the route from the first one on, so the next download is the
  // count so far plus one: after two, the third. The pull below requests a.py again although both
  // sides already hold v2.
  platform.failNth(Route::Download,
                   static_cast<int>(platform.requests(Route::Download).size()) + 1);
  r = run({"pull"}, root);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pull 失败: 下载 a.py 失败: GET /storage/download 失败: HTTP 500: internal error\n");
}

#ifndef _WIN32
// A metadata directory that is a link is refused by every command that writes there, before it
// writes anything: the folder it names gets neither the lock nor the stored state.
TEST_F(InitPullE2eTest, AMetadataDirectoryThatIsALinkIsRefused) {
  platform.putFile("ws1", "/models/pycodes/a.py", "v1");
  ASSERT_EQ(run({"init", "ws1"}, cwd).status, 0);
  const std::string root = cwd + "/Demo";
  std::filesystem::rename(root + "/.quorvane", cwd + "/meta");
  std::filesystem::create_directory_symlink(cwd + "/meta", root + "/.quorvane");
  // Whatever init left under these two names is removed, so finding either file later proves that
  // a refused command wrote through the link.
  std::filesystem::remove(cwd + "/meta/file_state.json");
  std::filesystem::remove(cwd + "/meta/lock");
  // The first element spells out its type because the range's element type cannot be deduced from
  // bare inner braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"push"}, {"pull"}, {"run", "scenario"}}) {
    const std::string& command = args[0];
    SCOPED_TRACE(command);
    auto r = run(args, root);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, command +
                         " 失败: 元数据目录不是普通目录 (可能是符号链接)，quorvane 不会写入其中: " +
                         root + "/.quorvane\n");
    EXPECT_FALSE(work.exists("meta/lock"));
    EXPECT_FALSE(work.exists("meta/file_state.json"));
  }
}
#endif

}  // namespace
}  // namespace quorvane::testing
