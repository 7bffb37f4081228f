#include "cli/cli.hpp"

#include <exception>
#include <span>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/parse.hpp"
#include "config/config.hpp"
#include "config/setup.hpp"
#include "support/events.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/lookup.hpp"
#include "workspace/lock.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::cli {

using support::Context;
using support::Result;

namespace {

// The message of a failure line: names and answer bodies from the platform inside it may hold
// control characters, which must not reach the terminal as they are.
std::string shownMessage(const support::Error& e) {
  return support::escapeControls(e.message(), support::ControlText::Lines);
}

// Exit status of a command line that was refused before any work.
constexpr int kUsageStatus = support::kExitUsage;

int refuse(Context& ctx, const Command& c, const std::string& why) {
  ctx.console.err("quorvane " + std::string(c.word) + ": " +
                  support::escapeControls(why, support::ControlText::Lines) +
                  "\n用法: " + usageLine(c) + "\n运行 \"quorvane help " + std::string(c.word) +
                  "\" 查看说明。\n");
  return kUsageStatus;
}

// The listed command closest to an unknown word ("Push", "pusj"), or nothing when none is
// close enough to be a likely typo.
std::string_view closestCommand(std::string_view word) {
  const std::string lower = support::asciiLower(word);
  std::string_view best;
  std::size_t bestDistance = 3;  // at most two edits
  for (const auto& c : commands()) {
    const std::size_t d = support::editDistance(lower, c.word);
    if (d < bestDistance && d < c.word.size()) {
      best = c.word;
      bestDistance = d;
    }
  }
  return best;
}

// A command that failed after SIGINT or SIGTERM stopped because of it, whatever error its
// last step met: it says so and exits the way a shell reports that signal (128 + number).
int interrupted(Context& ctx, const Command& cmd, int sig) {
  ctx.console.err(std::string(cmd.failurePrefix) + std::string(support::kInterruptedMessage) +
                  "\n");
  return 128 + sig;
}

int runCommand(Context& ctx, const Command& cmd, Invocation& inv, std::string& failure);

// The console of a command run with --json: standard error as it is; standard output, which
// carries the events, gets nothing else; nobody answers a question.
class EventConsole final : public support::Console {
 public:
  explicit EventConsole(support::Console& inner) : inner_(inner) {}
  void out(std::string_view) override {}
  void err(std::string_view text) override { inner_.err(text); }
  std::optional<std::string> readLine() override { return std::nullopt; }
  std::optional<std::string> readSecretLine() override { return std::nullopt; }
  bool errIsTerminal() override { return false; }
  bool inIsTerminal() override { return false; }
  bool outIsTerminal() override { return false; }
  void errRaw(std::string_view) override {}

 private:
  support::Console& inner_;
};

int dispatch(const Args& givenArgs, Context& ctx) {
  auto& con = ctx.console;
  GlobalOptions global;
  if (std::string why = readGlobalOptions(givenArgs, global); !why.empty()) {
    con.err("quorvane: " + why + "\n");
    return kUsageStatus;
  }
  if (global.commandAt >= givenArgs.size()) {
    usage(con);
    return 1;
  }
  // The command word, then the options given before it, then the words after it.
  Args args{givenArgs[global.commandAt]};
  args.insert(args.end(), global.flags.begin(), global.flags.end());
  args.insert(args.end(), givenArgs.begin() + static_cast<std::ptrdiff_t>(global.commandAt) + 1,
              givenArgs.end());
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
  for (const auto& dir : global.dirs) {
    root = support::cleanPath(support::isAbsPath(dir) ? dir : support::joinPath(root, dir));
    auto kind = support::statKind(root, support::FollowLinks::Yes);
    if (!kind || *kind != support::FileKind::Directory) {
      con.err("quorvane: 无法进入目录 " + support::shownName(dir) + ": " +
              (kind ? std::string(*kind == support::FileKind::Missing ? "No such file or directory"
                                                                      : "Not a directory")
                    : shownMessage(kind.error())) +
              "\n");
      return 1;
    }
  }
  // Every command (init's target and uv's working directory included) starts from there.
  if (!global.dirs.empty()) ctx.workingDir = root;

  const std::string& word = args[0];
  const Command* cmd = findCommand(word);
  if (cmd == nullptr) {
    con.err("未知命令: " + word + "\n\n");
    usage(con);
    if (con.errIsTerminal()) {
      if (auto near = closestCommand(word); !near.empty()) {
        con.err("你是不是想运行: quorvane " + std::string(near) + "\n");
      }
    }
    return 1;
  }
  // A command that works on a workspace finds its root as git finds a repository: the nearest
  // folder at or above the working directory that holds .quorvane/workspace_id.json, on the
  // same file system and not above the home directory. Without one it stays the working
  // directory, whose missing identity the command then reports.
  if (cmd->needs != Needs::Nothing || cmd->lock == Lock::Workspace) {
    auto home = ctx.env.get("HOME");
    if (!home || home->empty()) home = ctx.env.get("USERPROFILE");
    if (auto found = workspace::findWorkspaceRoot(root, home.value_or(""))) root = *found;
  }
  Invocation inv{root, {}, 0, {}, {}};
  if (cmd->parse != Parse::Lenient) {
    Parsed parsed = parseArgs(*cmd, std::span(args).subspan(1));
    if (parsed.help) {
      con.out(commandHelp(*cmd));
      return 0;
    }
    if (parsed.refused.empty()) parsed.refused = checkOptionValues(*cmd, parsed);
    if (parsed.refused.empty() && cmd->checkArgs != nullptr) {
      parsed.refused = cmd->checkArgs(parsed.args);
    }
    if (parsed.refused.empty()) parsed.refused = applyBandwidthLimit(ctx, *cmd, parsed);
    if (!parsed.refused.empty()) return refuse(ctx, *cmd, parsed.refused);
    inv.args = std::move(parsed.args);
    inv.flags = parsed.flags;
    inv.values = std::move(parsed.values);
  } else {
    inv.args.assign(args.begin() + 1, args.end());
  }
  ctx.quiet = inv.has(kQuiet);
  ctx.traceRequests = inv.has(kVerbose) || ctx.env.get("QUORVANE_DEBUG") == "1";
  if (!inv.has(kJson)) {
    std::string failure;
    return runCommand(ctx, *cmd, inv, failure);
  }
  // Under --json standard output carries the events alone: the human output is dropped, the
  // status line is off and a question fails instead of waiting for an answer.
  EventConsole quietConsole(con);
  support::Events events(con);
  Context inner{quietConsole, ctx.clock,         ctx.env,       ctx.runner,
                ctx.settings, ctx.workingDir,    ctx.interrupt, ctx.progress,
                ctx.quiet,    ctx.traceRequests, &events};
  std::string failure;
  const int status = runCommand(inner, *cmd, inv, failure);
  if (!failure.empty()) events.emit("error", {support::field("message", failure)});
  events.emit("done",
              {support::field("command", std::string(cmd->word)), support::field("exit", status)});
  return status;
}

// The line after a failure line that says what the user can do about it, when there is one.
void printHint(support::Console& con, const support::Error& e) {
  if (!e.hint().empty()) con.err(support::shownName(e.hint()) + "\n");
}

// Runs `cmd` once its arguments were taken: obtains what it needs, takes the lock and prints
// its failure line. Returns the exit status; `failure` gets the message of a failure.
int runCommand(Context& ctx, const Command& cmd, Invocation& inv, std::string& failure) {
  auto& con = ctx.console;
  // A dry run only reads: it takes no lock, and push's needs no configuration either (it is
  // status under push's name).
  const bool dryRun = inv.has(kDryRun);
  const Needs needs =
      dryRun && cmd.word == "push" && !inv.has(kCheck) ? Needs::Workspace : cmd.needs;
  if (needs == Needs::ConfigAndWorkspace || needs == Needs::Config) {
    auto cfg = config::ensureConfigAndCheckVersion(
        ctx, [&ctx](const config::Config& c) { return sync::keyRefusal(ctx, c); });
    if (!cfg) {
      if (int sig = support::interruptSignal(ctx); sig != 0) {
        failure = std::string(support::kInterruptedMessage);
        return interrupted(ctx, cmd, sig);
      }
      failure = "加载配置失败: " + shownMessage(cfg.error());
      con.err(failure + "\n");
      printHint(con, cfg.error());
      return cfg.error().exitStatus();
    }
    inv.cfg = std::move(*cfg);
  }
  if (needs == Needs::Config) {
    // Outside a workspace there is no current one; inside, it is marked.
    if (auto info = workspace::loadWorkspaceInfo(inv.root)) inv.info = std::move(*info);
  } else if (needs != Needs::Nothing) {
    auto info = workspace::loadWorkspaceInfo(inv.root);
    if (!info) {
      failure =
          "当前目录尚未初始化，请先执行 `quorvane init <workspace_id>`: " + info.error().message();
      con.err(failure + "\n");
      return 1;
    }
    inv.info = std::move(*info);
  }
  // Held until the command returns; the kernel releases it if the process dies first.
  workspace::WorkspaceLock lock;
  if (cmd.lock == Lock::Workspace && !dryRun) {
    auto taken = workspace::lockWorkspace(inv.root);
    if (!taken) {
      failure = std::string(cmd.failurePrefix) + taken.error().message();
      con.err(failure + "\n");
      return 1;
    }
    lock = std::move(*taken);
  }
  if (auto outcome = cmd.run(ctx, inv); !outcome) {
    if (int sig = support::interruptSignal(ctx); sig != 0) {
      failure = std::string(support::kInterruptedMessage);
      return interrupted(ctx, cmd, sig);
    }
    failure = outcome.error().message();
    con.err(std::string(cmd.failurePrefix) + shownMessage(outcome.error()) + "\n");
    printHint(con, outcome.error());
    return outcome.error().exitStatus();
  }
  return inv.status;
}

}  // namespace

int run(const std::vector<std::string>& args, Context& ctx) {
  try {
    return dispatch(args, ctx);
  } catch (const std::exception& e) {
    ctx.console.err(std::string("内部错误: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace quorvane::cli
