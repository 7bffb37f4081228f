/*
 * Runs the tool through runTool with chosen arguments, working directory, home, input and
 * environment, then compares exit status, standard output and standard error with exact text. The
 * help tests start from empty temporary directories, so any file a command writes shows up. The
 * refusal test instead gives the commands a configured home and a workspace with a file to upload,
 * so that a command which went ahead would leave traces on the fake platform or on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::testing {
namespace {

// is_empty throws when the path does not exist, so a command that removed the directory fails the
// test too.
bool isEmptyDir(const std::string& path) { return std::filesystem::is_empty(path); }

// Every command answers its three help forms with its own help on standard output, and does
// nothing else: no prompt, no configuration file, nothing in the working directory.
TEST(ArgsE2eTest, EveryCommandPrintsItsOwnHelpAndDoesNothingElse) {
  for (const std::string command :
       {"init", "push", "status", "diff", "pull", "run", "watch", "tasks", "workspaces",
        "scenarios", "config", "update-stub", "check-update", "completion", "version", "help"}) {
    // The first element spells out its type so that the braced list can be deduced; for push the
    // forms are "push --help", "push -h" and "help push".
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, {command, "-h"}, {"help", command}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      // New directories for each form, so a file left behind is blamed on the form that wrote it.
      TempDir home, dir;
      auto r = runTool({.args = args, .cwd = dir.path(), .home = home.path()});
      // Covers "version --help" and "version -h" only; "help version" goes on to the checks below.
      if (command == "version" && args[0] == "version") {
        // The version line ignores its arguments.
        EXPECT_EQ(r.out, "Quorvane CLI 版本: 0.1.3\n");
        continue;
      }
      // Leaves "help --help" and "help -h" unchecked here; "help help" is checked like the rest.
      if (command == "help" && args[0] == "help" && args[1] != "help") continue;
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.out.starts_with("用法: quorvane " + command)) << r.out;
      EXPECT_NE(r.out.find("\n选项:\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n示例:\n  quorvane " + command), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(isEmptyDir(home.path()));
      EXPECT_TRUE(isEmptyDir(dir.path()));
    }
  }
}

TEST(ArgsE2eTest, PushHelpNamesItsOptionsAndEnvironment) {
  TempDir home;
  auto r = runTool({.args = {"push", "--help"}, .cwd = home.path(), .home = home.path()});
  EXPECT_TRUE(
      r.out.starts_with("用法: quorvane push [-n|--dry-run] [-q|--quiet] [--verbose] [--force] "
                        "[--max-delete N] [--check] [--bwlimit RATE] [--json]\n\n"
                        "将本地模型代码文件修改增量上传到服务器。\n"))
      << r.out;
  // In these searches the leading newline ties the entry to the start of a line, and the trailing
  // spaces show the name is complete.
  EXPECT_NE(r.out.find("\n  -n, --dry-run       "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  -h, --help          显示此帮助\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  QUORVANE_TRANSFERS "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n      --max-delete N  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  QUORVANE_PUSH_CHECK "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n      --bwlimit RATE  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  QUORVANE_BWLIMIT "), std::string::npos) << r.out;
}

// An argument a command does not take stops it before any work: a usage line on standard
// error naming the argument, status 2, and no prompt, request or file.
TEST(ArgsE2eTest, ArgumentsACommandDoesNotTakeAreRefusedBeforeAnyWork) {
  PlatformWorkspace w;
  TempDir home;
  w.writeUserConfig(home.path());
  // Gives push something to upload, so an argument wrongly accepted would cause requests.
  w.root.write("a.py", "a");
  // The middle of the message: the option or variable name goes before it and the rejected value
  // after it, as in "--bwlimit" + rate + "fast".
  const std::string rate = " 需要一个速率 (每秒字节数，可带单位 k、M、G，如 500k、2M): ";
  struct Case {
    std::vector<std::string> args;
    std::string why;
    // Set by the "pull -q" row alone, where the arguments are fine and the message names the
    // variable instead of an option.
    std::string bwlimitEnv = {};  // QUORVANE_BWLIMIT, when not empty
  } cases[] = {
      {{"push", "--forced"}, "不支持的选项: --forced"},
      {{"push", "--max-delete"}, "选项 --max-delete 缺少值 N"},
      {{"push", "--max-delete=x"}, "--max-delete 需要一个非负整数: x"},
      {{"push", "--check"}, "--check 只能与 --dry-run 一起使用"},
      {{"push", "--dry-run=1"}, "不支持的选项: --dry-run=1"},
      {{"diff", "--color=red"}, "--color 只能是 auto, always, never: red"},
      {{"push", "now"}, "多余的参数: now"},
      {{"push", "-x"}, "不支持的选项: -x"},
      {{"pull", "--all"}, "不支持的选项: --all"},
      {{"pull", "x"}, "多余的参数: x"},
      {{"status", "--short"}, "不支持的选项: --short"},
      {{"run", "tank", "extra"}, "多余的参数: extra"},
      {{"run", "--scenario=tank"}, "不支持的选项: --scenario=tank"},
      {{"init", "ws-1", "dir", "more"}, "多余的参数: more"},
      {{"init", "--bare", "ws-1"}, "不支持的选项: --bare"},
      {{"update-stub", "--force"}, "不支持的选项: --force"},
      {{"check-update", "--force"}, "不支持的选项: --force"},
      {{"workspaces", "mine"}, "多余的参数: mine"},
      {{"workspaces", "--all"}, "不支持的选项: --all"},
      {{"scenarios", "tank"}, "多余的参数: tank"},
      {{"scenarios", "-q"}, "不支持的选项: -q"},
      {{"push", "--bwlimit=fast"}, "--bwlimit" + rate + "fast"},
      {{"pull", "--bwlimit", "2X"}, "--bwlimit" + rate + "2X"},
      {{"init", "--bwlimit=-1", "ws-1"}, "--bwlimit" + rate + "-1"},
      {{"run", "--bwlimit", "0.1", "tank"}, "--bwlimit" + rate + "0.1"},
      {{"pull", "--bwlimit"}, "选项 --bwlimit 缺少值 RATE"},
      {{"pull", "-q"}, "QUORVANE_BWLIMIT" + rate + "1 MB", "1 MB"},
      {{"status", "--bwlimit=1M"}, "不支持的选项: --bwlimit=1M"},
  };
  for (const auto& c : cases) {
    // Reading args[1] needs at least two words in each row.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::map<std::string, std::string> env{{"QUORVANE_NO_UPDATE_CHECK", "1"}};
    if (!c.bwlimitEnv.empty()) env.emplace("QUORVANE_BWLIMIT", c.bwlimitEnv);
    // The "y" would answer a confirmation, so a command that wrongly went on would not stop at the
    // prompt.
    auto r = runTool(
        {.args = c.args, .cwd = w.root.path(), .home = home.path(), .input = "y\n", .env = env});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("quorvane " + c.args[0] + ": " + c.why + "\n用法: quorvane " + c.args[0]))
        << r.err;
  }
  // The workspace and its platform serve all the rows, so one look after the loop covers every
  // case.
  EXPECT_TRUE(w.platform.requests().empty());
  EXPECT_FALSE(w.root.exists(".quorvane/file_state.json"));

  // One message compared whole, including the closing line that the prefix checks above leave
  // open; run takes a single name, so "b" is the extra word.
  auto r = runTool({.args = {"run", "a", "b"}, .cwd = home.path(), .home = home.path()});
  EXPECT_EQ(
      r.err,
      "quorvane run: 多余的参数: b\n用法: quorvane run [--verbose] [--push] [--no-push] [--detach] "
      "[--duration SECONDS] [--bwlimit RATE] [--json] <scenario_name>\n"
      "运行 \"quorvane help run\" 查看说明。\n");
}

// "--" ends the options: what follows is an argument even when it starts with "-".
TEST(ArgsE2eTest, DoubleDashEndsTheOptions) {
  // Read as an option, "--help" would print help and end with 0. Here run gets as far as the
  // configuration: the empty line answers the address prompt, and input ends at the key prompt.
  TempDir home, dir;
  auto r = runTool(
      {.args = {"run", "--", "--help"}, .cwd = dir.path(), .home = home.path(), .input = "\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "加载配置失败: API Key 不能为空\n");
}

}  // namespace
}  // namespace quorvane::testing
