/*
 * Checks what the tool does before it has a usable workspace: the general help, the version line,
 * unknown words and the first-run prompts. Each case runs the tool through runTool with a
 * temporary home, feeds any answers as piped input and compares the output. The prompt tests also
 * look into that home to see whether a configuration was stored.
 */
#include <gtest/gtest.h>

#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

// The help text comes from the command table; these lines pin its frame and its two layouts
// (the init line's summary column is one short of the others).
bool isHelp(const std::string& out) {
  // Only the start and the end are compared, so a command listed between status and version needs
  // no change here.
  return out.starts_with(
             "Quorvane本地开发 CLI\n\n用法:\n"
             "  quorvane init <workspace_id> [target_dir]   "
             "在当前目录下创建子目录并初始化为指定 Workspace 的本地副本\n"
             "  quorvane push                                "
             "将本地模型代码文件修改增量上传到服务器\n"
             "  quorvane status                              "
             "查看下次 push 将上传和删除的文件\n") &&
         out.ends_with("  quorvane version                             显示 CLI 版本信息\n");
}

// Asking for help ends with 0, but help shown for want of a command, or after an unknown one, ends
// with 1. Command words are case-sensitive, as "Push" shows.
TEST(CliE2eTest, HelpVersionAndUnknownWords) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // out "HELP": the help text
  } cases[] = {
      {{}, 1, "HELP", ""},
      {{"help"}, 0, "HELP", ""},
      {{"-h"}, 0, "HELP", ""},
      {{"--help", "x"}, 0, "HELP", ""},
      {{"version", "extra"}, 0, "Quorvane CLI 版本: 0.1.3\n", ""},
      {{"-v"}, 0, "Quorvane CLI 版本: 0.1.3\n", ""},
      {{"--version"}, 0, "Quorvane CLI 版本: 0.1.3\n", ""},
      {{"HELP"}, 1, "HELP", "未知命令: HELP\n\n"},
      {{"Push"}, 1, "HELP", "未知命令: Push\n\n"},
  };
  for (const auto& c : cases) {
    // The first row has no arguments, so args[0] may not be read there.
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
    auto r = runTool({.args = c.args, .cwd = home.path(), .home = home.path()});
    EXPECT_EQ(r.status, c.status);
    if (c.out == "HELP") {
      EXPECT_TRUE(isHelp(r.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Spaces and the carriage return around the answers are dropped before storing. The configuration
// is kept although push then fails, because the directory is not a workspace.
TEST(CliE2eTest, FirstRunPromptsThroughPipedInputAndStoresTheConfiguration) {
  TempDir home, dir;
  auto r = runTool({.args = {"push"},
                    .cwd = dir.path(),
                    .home = home.path(),
                    .input = " http://example.test:9 \r\n key.secret \n",
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "配置本地Quorvane CLI 所需的服务器地址和 API Key。\n"
            "Veskarn服务器地址 (例如 http://127.0.0.1:8700): "
            "API Key (通过网页获取，格式类似 <id>.<secret>): ");
  EXPECT_EQ(r.err, "当前目录尚未初始化，请先执行 `quorvane init <workspace_id>`: open " +
                       dir.path() + "/.quorvane/workspace_id.json: No such file or directory\n");
  EXPECT_EQ(home.read(".quorvane/config.json"),
            "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://example.test:9\",\n  "
            "\"api_key\": \"key.secret\"\n}");
}

// The single newline answers the address prompt; the key prompt then meets the end of input, and
// nothing may be stored by halves.
TEST(CliE2eTest, EndOfInputAtTheKeyPromptFailsTheConfigurationStep) {
  TempDir home, dir;
  auto r = runTool({.args = {"pull"}, .cwd = dir.path(), .home = home.path(), .input = "\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "加载配置失败: API Key 不能为空\n");
  EXPECT_FALSE(home.exists(".quorvane/config.json"));
}

}  // namespace
}  // namespace quorvane::testing
