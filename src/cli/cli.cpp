#include "cli/cli.hpp"

#include <exception>
#include <functional>
#include <span>
#include <string_view>

#include "config/config.hpp"
#include "config/version_check.hpp"
#include "pyenv/pyenv.hpp"
#include "run/run.hpp"
#include "support/fs.hpp"
#include "sync/init.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::cli {

using support::Context;
using support::Result;

namespace {

constexpr std::string_view kHelp =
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

using Args = std::vector<std::string>;

// How a command is reached: what it needs before it runs and its failure prefix.
enum class Needs { Nothing, ConfigAndWorkspace };

struct Command {
  std::string_view word;
  Needs needs;
  std::string_view failurePrefix;
  // Runs the command; `cfg` and `info` are set only for Needs::ConfigAndWorkspace.
  std::function<Result<void>(Context&, const std::string& root, const Args& rest,
                             const config::Config* cfg, const workspace::WorkspaceInfo* info)>
      action;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"init", Needs::Nothing, "init 失败: ",
       [](Context& ctx, const std::string&, const Args& rest, auto*, auto*) {
         return sync::cmdInit(ctx, rest);
       }},
      {"push", Needs::ConfigAndWorkspace, "push 失败: ",
       [](Context& ctx, const std::string& root, const Args&, auto* cfg, auto* info) {
         return sync::cmdPush(ctx, root, *cfg, *info);
       }},
      {"pull", Needs::ConfigAndWorkspace, "pull 失败: ",
       [](Context& ctx, const std::string& root, const Args&, auto* cfg, auto* info) {
         return sync::cmdPull(ctx, root, *cfg, *info);
       }},
      {"run", Needs::ConfigAndWorkspace, "run 失败: ",
       [](Context& ctx, const std::string& root, const Args& rest, auto* cfg, auto* info) {
         return run::cmdRun(ctx, root, *cfg, *info, rest);
       }},
      {"update-stub", Needs::Nothing, "update-stub 失败: ",
       [](Context& ctx, const std::string& root, const Args&, auto*, auto*) {
         return pyenv::cmdUpdateStub(ctx, root);
       }},
      {"check-update", Needs::Nothing, "检查更新失败: ",
       [](Context& ctx, const std::string&, const Args&, auto*, auto*) {
         return config::cmdCheckUpdate(ctx);
       }},
  };
  return table;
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
  if (word == "-h" || word == "help" || word == "--help") {
    usage(con);
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    con.out("Quorvane CLI 版本: " + ctx.settings.cliVersion + "\n");
    return 0;
  }
  const Command* cmd = nullptr;
  for (const auto& c : commands()) {
    if (c.word == word) cmd = &c;
  }
  if (cmd == nullptr) {
    con.err("未知命令: " + word + "\n\n");
    usage(con);
    return 1;
  }
  Args rest(args.begin() + 1, args.end());
  Result<void> outcome;
  if (cmd->needs == Needs::ConfigAndWorkspace) {
    auto cfg = config::ensureConfigInteractive(ctx);
    if (!cfg) {
      con.err("加载配置失败: " + cfg.error().message() + "\n");
      return 1;
    }
    auto info = workspace::loadWorkspaceInfo(root);
    if (!info) {
      con.err("当前目录尚未初始化，请先执行 `quorvane init <workspace_id>`: " +
              info.error().message() + "\n");
      return 1;
    }
    outcome = cmd->action(ctx, root, rest, &*cfg, &*info);
  } else {
    outcome = cmd->action(ctx, root, rest, nullptr, nullptr);
  }
  if (!outcome) {
    con.err(std::string(cmd->failurePrefix) + outcome.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

void usage(support::Console& console) { console.out(kHelp); }

int run(const std::vector<std::string>& args, Context& ctx) {
  try {
    return dispatch(args, ctx);
  } catch (const std::exception& e) {
    ctx.console.err(std::string("内部错误: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace quorvane::cli
