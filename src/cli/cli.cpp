#include "cli/cli.hpp"

#include <array>
#include <exception>
#include <string_view>

#include "config/config.hpp"
#include "config/version_check.hpp"
#include "pyenv/pyenv.hpp"
#include "run/run.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/init.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "sync/status.hpp"
#include "workspace/lock.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::cli {

using support::Context;
using support::Result;

namespace {

using Args = std::vector<std::string>;

// What the front end hands a command: the workspace root, the arguments after the command word
// and, for commands that need them, the configuration and the workspace identity.
struct Invocation {
  std::string root;
  Args args;
  config::Config cfg;
  workspace::WorkspaceInfo info;
};

// What the front end obtains before a command runs.
enum class Needs { Nothing, Workspace, ConfigAndWorkspace };

// Whether the command holds the workspace lock while it runs: commands that change files of the
// workspace run one at a time.
enum class Lock { No, Workspace };

struct Command {
  std::string_view word;
  std::array<std::string_view, 2> shortForms;  // other words for the same command, or empty
  // The help line after "  quorvane ": the command with its arguments, padded to the summary
  // column exactly as printed (the init line's column is one short of the others), then the
  // summary. Empty: not listed.
  std::string_view synopsis;
  std::string_view summary;
  Needs needs;
  Lock lock;
  std::string_view failurePrefix;
  Result<void> (*run)(Context&, const Invocation&);
};

// Runs `command` with a status line of its transfers on standard error, when that is a
// terminal and QUORVANE_PROGRESS is not "0"; the line is gone when the command returns.
template <class Command>
Result<void> withProgress(Context& ctx, Command command) {
  if (!ctx.console.errIsTerminal() || ctx.env.get("QUORVANE_PROGRESS") == "0") return command(ctx);
  support::ProgressLine line(ctx.console, ctx.clock);
  Context inner{line,         ctx.clock,      ctx.env,       ctx.runner,
                ctx.settings, ctx.workingDir, ctx.interrupt, &line};
  auto result = command(inner);
  line.finish();
  return result;
}

// The command entries: each hands the invocation to the module that does the work.
Result<void> runInit(Context& ctx, const Invocation& inv) {
  return withProgress(ctx, [&](Context& c) { return sync::cmdInit(c, inv.args); });
}
Result<void> runPush(Context& ctx, const Invocation& inv) {
  return withProgress(ctx,
                      [&](Context& c) { return sync::cmdPush(c, inv.root, inv.cfg, inv.info); });
}
Result<void> runStatus(Context& ctx, const Invocation& inv) {
  return sync::cmdStatus(ctx, inv.root);
}
Result<void> runPull(Context& ctx, const Invocation& inv) {
  return withProgress(ctx,
                      [&](Context& c) { return sync::cmdPull(c, inv.root, inv.cfg, inv.info); });
}
Result<void> runRun(Context& ctx, const Invocation& inv) {
  return run::cmdRun(ctx, inv.root, inv.cfg, inv.info, inv.args);
}
Result<void> runUpdateStub(Context& ctx, const Invocation& inv) {
  return pyenv::cmdUpdateStub(ctx, inv.root);
}
Result<void> runCheckUpdate(Context& ctx, const Invocation&) { return config::cmdCheckUpdate(ctx); }
Result<void> runVersion(Context& ctx, const Invocation&) {
  ctx.console.out("Quorvane CLI 版本: " + ctx.settings.cliVersion + "\n");
  return {};
}
Result<void> runHelp(Context& ctx, const Invocation&) {
  usage(ctx.console);
  return {};
}

constexpr std::array<Command, 9> kCommands{{
    {"init",
     {},
     "init <workspace_id> [target_dir]   ",
     "在当前目录下创建子目录并初始化为指定 Workspace 的本地副本",
     Needs::Nothing,
     Lock::No,
     "init 失败: ",
     runInit},
    {"push",
     {},
     "push                                ",
     "将本地模型代码文件修改增量上传到服务器",
     Needs::ConfigAndWorkspace,
     Lock::Workspace,
     "push 失败: ",
     runPush},
    {"status",
     {},
     "status                              ",
     "查看下次 push 将上传和删除的文件",
     Needs::Workspace,
     Lock::No,
     "status 失败: ",
     runStatus},
    {"pull",
     {},
     "pull                                ",
     "从服务器拉取模型代码的最新文件",
     Needs::ConfigAndWorkspace,
     Lock::Workspace,
     "pull 失败: ",
     runPull},
    {"run",
     {},
     "run <scenario_name>                 ",
     "运行Quorvane仿真任务并回显日志",
     Needs::ConfigAndWorkspace,
     Lock::Workspace,
     "run 失败: ",
     runRun},
    {"update-stub",
     {},
     "update-stub                         ",
     "更新当前 workspace 虚拟环境中的 quorvane-stub 包",
     Needs::Nothing,
     Lock::Workspace,
     "update-stub 失败: ",
     runUpdateStub},
    {"check-update",
     {},
     "check-update                        ",
     "手动检查 CLI 是否有新版本",
     Needs::Nothing,
     Lock::No,
     "检查更新失败: ",
     runCheckUpdate},
    {"version",
     {"-v", "--version"},
     "version                             ",
     "显示 CLI 版本信息",
     Needs::Nothing,
     Lock::No,
     "",
     runVersion},
    {"help", {"-h", "--help"}, "", "", Needs::Nothing, Lock::No, "", runHelp},
}};

// The help text: a title, then the line of every listed command.
std::string helpText() {
  std::string text = "Quorvane本地开发 CLI\n\n用法:\n";
  for (const auto& c : kCommands) {
    if (!c.summary.empty()) {
      text += "  quorvane " + std::string(c.synopsis) + std::string(c.summary) + "\n";
    }
  }
  return text;
}

const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word || c.shortForms[0] == word || c.shortForms[1] == word) {
      if (!word.empty()) return &c;
    }
  }
  return nullptr;
}

// The message of a failure line: names and answer bodies from the platform inside it may hold
// control characters, which must not reach the terminal as they are.
std::string shownMessage(const support::Error& e) {
  return support::escapeControls(e.message(), support::ControlText::Lines);
}

// A command that failed after SIGINT or SIGTERM stopped because of it, whatever error its
// last step met: it says so and exits the way a shell reports that signal (128 + number).
int interrupted(Context& ctx, const Command& cmd, int sig) {
  ctx.console.err(std::string(cmd.failurePrefix) + std::string(support::kInterruptedMessage) +
                  "\n");
  return 128 + sig;
}

int dispatch(const Args& args, Context& ctx) {
  auto& con = ctx.console;
  if (args.empty()) {
    usage(con);
    return 1;
  }
  auto cwd = support::currentDir(ctx);
  if (!cwd) {
    con.err("获取当前工作目录失败: " + cwd.error().message() + "\n");
    return 1;
  }
  // getcwd already yields an absolute path; a relative override is made absolute here.
  std::string root = *cwd;
  if (!support::isAbsPath(root)) {
    auto base = support::currentDir();
    if (!base) {
      con.err("解析工作目录失败: " + base.error().message() + "\n");
      return 1;
    }
    root = support::joinPath(*base, root);
  } else {
    root = support::cleanPath(root);
  }

  const std::string& word = args[0];
  const Command* cmd = findCommand(word);
  if (cmd == nullptr) {
    con.err("未知命令: " + word + "\n\n");
    usage(con);
    return 1;
  }
  Invocation inv{root, Args(args.begin() + 1, args.end()), {}, {}};
  if (cmd->needs == Needs::ConfigAndWorkspace) {
    auto cfg = config::ensureConfigInteractive(ctx);
    if (!cfg) {
      if (int sig = support::interruptSignal(ctx); sig != 0) return interrupted(ctx, *cmd, sig);
      con.err("加载配置失败: " + shownMessage(cfg.error()) + "\n");
      return 1;
    }
    inv.cfg = std::move(*cfg);
  }
  if (cmd->needs != Needs::Nothing) {
    auto info = workspace::loadWorkspaceInfo(root);
    if (!info) {
      con.err("当前目录尚未初始化，请先执行 `quorvane init <workspace_id>`: " +
              info.error().message() + "\n");
      return 1;
    }
    inv.info = std::move(*info);
  }
  // Held until the command returns; the kernel releases it if the process dies first.
  workspace::WorkspaceLock lock;
  if (cmd->lock == Lock::Workspace) {
    auto taken = workspace::lockWorkspace(root);
    if (!taken) {
      con.err(std::string(cmd->failurePrefix) + taken.error().message() + "\n");
      return 1;
    }
    lock = std::move(*taken);
  }
  if (auto outcome = cmd->run(ctx, inv); !outcome) {
    if (int sig = support::interruptSignal(ctx); sig != 0) return interrupted(ctx, *cmd, sig);
    con.err(std::string(cmd->failurePrefix) + shownMessage(outcome.error()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

void usage(support::Console& console) { console.out(helpText()); }

int run(const std::vector<std::string>& args, Context& ctx) {
  try {
    return dispatch(args, ctx);
  } catch (const std::exception& e) {
    ctx.console.err(std::string("内部错误: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace quorvane::cli
