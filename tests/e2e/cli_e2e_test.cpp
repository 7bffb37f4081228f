#include <gtest/gtest.h>

#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

const std::string kHelp =
    "Quorvane本地开发 CLI\n"
    "\n"
    "用法:\n"
    "  quorvane init <workspace_id> [target_dir]   "
    "在当前目录下创建子目录并初始化为指定 Workspace 的本地副本\n"
    "  quorvane push                                将本地模型代码文件修改增量上传到服务器\n"
    "  quorvane pull                                从服务器拉取模型代码的最新文件\n"
    "  quorvane run <scenario_name>                 运行Quorvane仿真任务并回显日志\n"
    "  quorvane update-stub                         "
    "更新当前 workspace 虚拟环境中的 quorvane-stub 包\n"
    "  quorvane check-update                        手动检查 CLI 是否有新版本\n"
    "  quorvane version                             显示 CLI 版本信息\n";

TEST(CliE2eTest, HelpVersionAndUnknownWords) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, kHelp, ""},
      {{"help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"--help", "x"}, 0, kHelp, ""},
      {{"version", "extra"}, 0, "Quorvane CLI 版本: 0.1.3\n", ""},
      {{"-v"}, 0, "Quorvane CLI 版本: 0.1.3\n", ""},
      {{"--version"}, 0, "Quorvane CLI 版本: 0.1.3\n", ""},
      {{"HELP"}, 1, kHelp, "未知命令: HELP\n\n"},
      {{"Push"}, 1, kHelp, "未知命令: Push\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
    auto r = runTool({.args = c.args, .cwd = home.path(), .home = home.path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace quorvane::testing
