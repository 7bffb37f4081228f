#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "testing/test_context.hpp"

namespace quorvane::cli {
namespace {

using testing::TestContext;

// The line of `script` that starts with `prefix`, or "".
std::string lineStarting(const std::string& script, const std::string& prefix) {
  const auto at = script.find("\n" + prefix);
  if (at == std::string::npos) return {};
  return script.substr(at + 1, script.find('\n', at + 1) - at - 1);
}

// There is no PowerShell on this system to run the script in, so its rows are read as text:
// every command of the table with all its options, the global options, and the fixed first
// arguments, all from the table.
TEST(CompletionTest, PowerShellScriptNamesEveryCommandAndOptionOfTheTable) {
  TestContext t;
  ASSERT_EQ(cli::run({"completion", "powershell"}, t.ctx), 0);
  const std::string script = t.console.outText();
  EXPECT_NE(script.find("\nRegister-ArgumentCompleter -Native -CommandName quorvane, quorvane.exe "
                        "-ScriptBlock {\n"),
            std::string::npos)
      << script;
  // Only ASCII: Windows PowerShell reads a script file without a byte-order mark, and a
  // program's output, in the system's code page.
  EXPECT_TRUE(std::all_of(script.begin(), script.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  EXPECT_EQ(lineStarting(script, "  $globals = "),
            "  $globals = @('-C', '--verbose', '-q', '--quiet')");
  for (const auto& c : commands()) {
    SCOPED_TRACE(std::string(c.word));
    const std::string row = lineStarting(script, "    '" + std::string(c.word) + "' = @(");
    ASSERT_FALSE(row.empty()) << script;
    EXPECT_TRUE(row.ends_with(" = @('-h', '--help')") == c.options.empty()) << row;
    for (const auto& o : c.options) {
      EXPECT_NE(row.find("'--" + std::string(o.longName) + "'"), std::string::npos) << row;
      if (o.shortName != '\0') {
        EXPECT_NE(row.find(std::string("'-") + o.shortName + "'"), std::string::npos) << row;
      }
    }
  }
  EXPECT_EQ(lineStarting(script, "    'completion' = @('b"),
            "    'completion' = @('bash', 'zsh', 'fish', 'powershell')");
  EXPECT_EQ(lineStarting(script, "    'config' = @('c"), "    'config' = @('check', 'set')");
}

TEST(CompletionTest, RefusesAShellWithoutAScriptNamingThoseItHas) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"completion"}, "缺少参数: <bash|zsh|fish|powershell>"},
      {{"completion", "tcsh"}, "不支持的 shell: tcsh (可用: bash, zsh, fish, powershell)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestContext t;
    EXPECT_EQ(cli::run(c.args, t.ctx), 2);
    EXPECT_EQ(t.console.errText(),
              "quorvane completion: " + c.why +
                  "\n用法: quorvane completion <bash|zsh|fish|powershell>\n运行 \"quorvane help "
                  "completion\" 查看说明。\n");
    EXPECT_EQ(t.console.outText(), "");
  }
}

}  // namespace
}  // namespace quorvane::cli
