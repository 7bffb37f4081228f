#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"
#include "workspace/lock.hpp"

namespace quorvane::cli {
namespace {

using testing::TempDir;
using testing::TestContext;

const std::string kNotInit = "当前目录尚未初始化，请先执行 `quorvane init <workspace_id>`: ";

TEST(CliTest, WorkspaceCommandsObtainConfigurationThenIdentity) {
  TempDir dir;
  struct Case {
    std::string command;
    std::string input;
    std::string idFile;  // content of .quorvane/workspace_id.json, empty for none
    std::string err;
  } cases[] = {
      {"push", "http://s\nkey\n", "",
       kNotInit + "open " + dir.path() +
           "/.quorvane/workspace_id.json: No such file or directory\n"},
      {"pull", "http://s\n", "", "加载配置失败: API Key 不能为空\n"},
      {"run", "http://s\nkey\n", R"({"workspace_id":""})", kNotInit + "workspace_id 缺失\n"},
      {"push", "http://s\nkey\n", "{}", kNotInit + "workspace_id 缺失\n"},
      {"pull", "http://s\nkey\n", "[1]", kNotInit + "json: cannot decode array into a record\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.idFile);
    TestContext t(c.input);
    t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
    TempDir root;
    if (!c.idFile.empty()) root.write(".quorvane/workspace_id.json", c.idFile);
    t.ctx.workingDir = c.idFile.empty() ? dir.path() : root.path();
    std::string expected = c.err;
    if (c.idFile.empty()) {
      EXPECT_EQ(run({c.command}, t.ctx), 1);
    } else {
      auto pos = expected.find(dir.path());
      if (pos != std::string::npos) expected.replace(pos, dir.path().size(), root.path());
      EXPECT_EQ(run({c.command}, t.ctx), 1);
    }
    EXPECT_EQ(t.console.errText(), expected);
    EXPECT_EQ(t.console.outText().rfind("配置本地Quorvane CLI 所需的服务器地址和 API Key。\n", 0),
              0u);
  }
}

// An error body from the platform reaches the terminal with its control characters escaped;
// its line breaks stay.
TEST(CliTest, FailureLinesShowControlCharactersEscaped) {
  testing::PlatformWorkspace w;
  TestContext t;
  t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
  w.writeUserConfig(t.home.path());
  w.root.write("a.py", "a");
  w.platform.failNth(testing::Route::Upload, 1, 400, "bad\x1B]0;title\x07 name\r\nline 2\xC2\x9B");
  t.ctx.workingDir = w.root.path();
  EXPECT_EQ(run({"push"}, t.ctx), 1);
  EXPECT_EQ(t.console.errText(),
            "push 失败: 上传 a.py 失败: POST /storage/upload 失败: HTTP 400: "
            "bad\\x1b]0;title\\x07 name\r\nline 2\\u009b\n");
}

TEST(CliTest, UpdateStubAndCheckUpdateNeverPromptForConfiguration) {
  TestContext t("http://s\nkey\n");
  TempDir dir;
  t.ctx.workingDir = dir.path();
  EXPECT_EQ(run({"check-update"}, t.ctx), 1);
  EXPECT_EQ(t.console.outText(),
            "当前Quorvane CLI 版本: 0.1.3\n正在检查服务器上的最新版本信息...\n");
  EXPECT_EQ(
      t.console.errText().rfind("检查更新失败: 无法获取最新版本信息: Get \"http://127.0.0.1:9/", 0),
      0u);
  EXPECT_FALSE(t.home.exists(".quorvane"));
}

// While one command holds the workspace, a second one that changes it fails at once with the
// busy message and does nothing; status only reads, and runs. Once the holder is gone, the lock
// can be taken again.
TEST(CliTest, CommandsThatChangeTheWorkspaceRunOneAtATime) {
  TempDir root;
  root.write(".quorvane/workspace_id.json", R"({"workspace_id":"ws1"})");
  auto held = workspace::lockWorkspace(root.path());
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->held());
  for (const std::string command : {"push", "pull", "run", "update-stub"}) {
    SCOPED_TRACE(command);
    TestContext t("http://127.0.0.1:9\nkey\n");
    t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
    t.ctx.workingDir = root.path();
    std::vector<std::string> args{command};
    if (command == "run") args.emplace_back("scenario");
    EXPECT_EQ(run(args, t.ctx), 1);
    EXPECT_EQ(
        t.console.errText(),
        command + " 失败: " + std::string(workspace::kWorkspaceBusyMessage) + root.path() + "\n");
  }
  EXPECT_FALSE(root.exists(".venv"));

  TestContext t;
  t.ctx.workingDir = root.path();
  EXPECT_EQ(run({"status"}, t.ctx), 0);
  EXPECT_EQ(t.console.errText(), "");

  EXPECT_FALSE(workspace::lockWorkspace(root.path()));
  *held = workspace::WorkspaceLock();
  EXPECT_TRUE(workspace::lockWorkspace(root.path()));
}

// On a terminal, an unknown command word is followed by the closest command, when one is close;
// the specified lines come first and stay as they are.
TEST(CliTest, UnknownCommandOnATerminalSuggestsTheClosestOne) {
  struct Case {
    std::string word;
    std::string suggestion;  // the line after the specified ones; empty: none
  } cases[] = {
      {"Push", "你是不是想运行: quorvane push\n"},
      {"pul", "你是不是想运行: quorvane pull\n"},
      {"stauts", "你是不是想运行: quorvane status\n"},
      {"chek-update", "你是不是想运行: quorvane check-update\n"},
      {"deploy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    TestContext t;
    t.console.setErrTerminal(true);
    EXPECT_EQ(run({c.word}, t.ctx), 1);
    EXPECT_EQ(t.console.errText(), "未知命令: " + c.word + "\n\n" + c.suggestion);
  }
  TestContext t;  // not a terminal: the specified lines only
  EXPECT_EQ(run({"Push"}, t.ctx), 1);
  EXPECT_EQ(t.console.errText(), "未知命令: Push\n\n");
}

}  // namespace
}  // namespace quorvane::cli
