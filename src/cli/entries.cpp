/*
 * Turns a parsed command line into calls of the sync, run, pyenv and config modules. The run
 * functions read flags, values and arguments from the Invocation, fill the module's option record
 * and pass its result back; status and diff can also report through inv.status. Numbers are
 * converted here without a check of their own, so option values must have passed
 * checkOptionValues, and the words of "config" must have passed checkConfigArgs, before these
 * functions run. Init, push and pull go through withProgress, while the dry runs of push and pull
 * work on the caller's context directly.
 */
#include "cli/entries.hpp"

#include <string>

#include "cli/config_command.hpp"
#include "config/version_check.hpp"
#include "pyenv/pyenv.hpp"
#include "run/run.hpp"
#include "support/progress.hpp"
#include "sync/diff.hpp"
#include "sync/init.hpp"
#include "sync/lookup.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "sync/status.hpp"

namespace quorvane::cli {

using support::Context;
using support::Result;

namespace {

// Runs `command` with a status line of its transfers on standard error, when that is a
// terminal and QUORVANE_PROGRESS is not "0"; the line is gone when the command returns.
template <class Work>
Result<void> withProgress(Context& ctx, Work command) {
  // An unset variable does not compare equal to "0", so the status line is on by default on a
  // terminal. Without the line the command gets the caller's own context.
  if (!ctx.console.errIsTerminal() || ctx.env.get("QUORVANE_PROGRESS") == "0") return command(ctx);
  support::ProgressLine line(ctx.console, ctx.clock);
  // The line takes the console's place, so what the command prints passes through the object that
  // draws the status. It is declared before this context because the context points to it.
  Context inner{line,         ctx.clock,         ctx.env,       ctx.runner,
                ctx.settings, ctx.workingDir,    ctx.interrupt, &line,
                ctx.quiet,    ctx.traceRequests, ctx.events};
  auto result = command(inner);
  // The result is held instead of being returned at once, so that the line is finished on failure
  // as well as on success.
  line.finish();
  return result;
}

}  // namespace

Result<void> runInit(Context& ctx, Invocation& inv) {
  return withProgress(ctx, [&](Context& c) { return sync::cmdInit(c, inv.args); });
}
Result<void> runPush(Context& ctx, Invocation& inv) {
  sync::PushOptions options;
  if (inv.has(kForce)) options.check = sync::RemoteCheck::Off;
  // std::stoull throws on text that is not a number; a value accepted by checkOptionValues has one
  // to nine digits, so it converts and fits.
  if (inv.has(kMaxDelete)) options.limit.maxDelete = std::stoull(inv.values[kMaxDelete]);
  if (inv.has(kDryRun)) {
    // What push would send is what status shows; nothing is sent or rewritten.
    TRY(sync::cmdStatus(ctx, inv.root));
    // --force has already set the check to Off, so a dry run with both --force and --check shows
    // the status alone.
    if (inv.has(kCheck) && options.check == sync::RemoteCheck::On) {
      TRY(sync::cmdPushCheck(ctx, inv.root, inv.cfg, inv.info, options.limit));
    }
    ctx.console.out("push 演练: 没有上传、删除或改写任何文件。\n");
    return {};
  }
  return withProgress(
      ctx, [&](Context& c) { return sync::cmdPush(c, inv.root, inv.cfg, inv.info, options); });
}

namespace {

// A failure of a command that reports by its exit status whether something is pending or
// differs: with --exit-code it ends with a status of its own, so that 1 always means "something
// to do".
template <class T>
Result<T> checkFailure(const Invocation& inv, Result<T> result) {
  if (!result && inv.has(kExitCode)) {
    return support::fail(support::Error(result.error()).withExitStatus(support::kExitCheckFailed));
  }
  return result;
}

}  // namespace

Result<void> runStatus(Context& ctx, Invocation& inv) {
  TRY_ASSIGN(const bool pending,
             checkFailure(inv, sync::cmdStatus(ctx, inv.root,
                                               inv.has(kPorcelain) ? sync::StatusFormat::Porcelain
                                                                   : sync::StatusFormat::Human)));
  // Pending changes are not an error: the function still succeeds and the 1 travels in inv.status.
  // A failure has already left through TRY_ASSIGN, so it never sets this 1.
  if (pending && inv.has(kExitCode)) inv.status = 1;
  return {};
}
Result<void> runDiff(Context& ctx, Invocation& inv) {
  sync::DiffOptions options{inv.args, inv.has(kNameOnly), false};
  const std::string when = inv.has(kColor) ? inv.values[kColor] : "auto";
  // "always" wins over both the terminal test and NO_COLOR. In "auto" mode NO_COLOR turns colour
  // off by being set at all, even to an empty value, since its presence is tested and not its
  // content. Another value, such as "never", leaves colour off.
  options.color = when == "always" ||
                  (when == "auto" && ctx.console.outIsTerminal() && !ctx.env.get("NO_COLOR"));
  TRY_ASSIGN(const bool differs,
             checkFailure(inv, sync::cmdDiff(ctx, inv.root, inv.cfg, inv.info, options)));
  if (differs && inv.has(kExitCode)) inv.status = 1;
  return {};
}
Result<void> runPull(Context& ctx, Invocation& inv) {
  // Returning here keeps the dry run out of withProgress, so its output goes straight to the
  // caller's console.
  if (inv.has(kDryRun)) return sync::cmdPullDryRun(ctx, inv.root, inv.cfg, inv.info);
  return withProgress(ctx,
                      [&](Context& c) { return sync::cmdPull(c, inv.root, inv.cfg, inv.info); });
}
Result<void> runRun(Context& ctx, Invocation& inv) {
  run::RunOptions options;
  // Checked before either flag is applied; otherwise the later assignment would silently win and
  // --no-push would override --push.
  if (inv.has(kPushFirst) && inv.has(kNoPush)) {
    return support::fail(
        support::Error("--push 和 --no-push 不能一起使用").withExitStatus(support::kExitUsage));
  }
  // With neither flag, options.push keeps the default of RunOptions, which leaves the choice to
  // cmdRun.
  if (inv.has(kPushFirst)) options.push = run::PushFirst::Yes;
  if (inv.has(kNoPush)) options.push = run::PushFirst::No;
  if (inv.has(kDetach)) options.follow = run::Follow::Detach;
  if (inv.has(kDuration)) options.duration = std::stoll(inv.values[kDuration]);
  return run::cmdRun(ctx, inv.root, inv.cfg, inv.info, inv.args, options);
}
namespace {
// How many tasks "tasks" lists unless -n says otherwise.
constexpr std::size_t kDefaultTaskCount = 20;
}  // namespace

Result<void> runTasks(Context& ctx, Invocation& inv) {
  // An explicit 0 is passed on as 0 and does not fall back to the default of 20.
  const std::size_t count = inv.has(kCount) ? std::stoull(inv.values[kCount]) : kDefaultTaskCount;
  return run::cmdTasks(ctx, inv.root, count);
}
Result<void> runUpdateStub(Context& ctx, Invocation& inv) {
  return pyenv::cmdUpdateStub(ctx, inv.root);
}
Result<void> runCheckUpdate(Context& ctx, Invocation&) { return config::cmdCheckUpdate(ctx); }
Result<void> runVersion(Context& ctx, Invocation&) {
  ctx.console.out("Quorvane CLI 版本: " + ctx.settings.cliVersion + "\n");
  return {};
}
Result<void> runConfig(Context& ctx, Invocation& inv) {
  const Args& a = inv.args;
  if (a.empty()) return cmdConfigShow(ctx);
  if (a[0] == "check") return cmdConfigCheck(ctx);
  // Indexing is in range only for words that checkConfigArgs accepted: what is left here starts
  // with "set", so a[1] exists, and "server-url" comes with exactly one more word in a[2]. The
  // remaining form is "set api-key".
  if (a[1] == "server-url") return cmdConfigSetServerUrl(ctx, a[2]);
  return cmdConfigSetApiKey(ctx);
}
Result<void> runWatch(Context& ctx, Invocation& inv) {
  return run::cmdWatch(ctx, inv.root, inv.cfg, inv.info, inv.args.empty() ? "" : inv.args[0]);
}
Result<void> runWorkspaces(Context& ctx, Invocation& inv) {
  return sync::cmdWorkspaces(ctx, inv.cfg, inv.info.WorkspaceID);
}
Result<void> runScenarios(Context& ctx, Invocation& inv) {
  return sync::cmdScenarios(ctx, inv.cfg, inv.info.WorkspaceID);
}

// The order of the tests guards the indexing. {"check", "x"} fails the first test for its size, so
// a[1] exists when the second one quotes it; {"set"} is stopped by the size test before a[1] is
// read.
std::string checkConfigArgs(const Args& a) {
  if (a.empty() || (a.size() == 1 && a[0] == "check")) return {};
  if (a[0] != "set") return a[0] == "check" ? "多余的参数: " + a[1] : "不认识的子命令: " + a[0];
  if (a.size() < 2) return "缺少配置项 (server-url 或 api-key)";
  if (a[1] == "server-url") return a.size() == 3 ? "" : "缺少参数: <url>";
  if (a[1] == "api-key") {
    return a.size() == 2 ? "" : "多余的参数: " + a[2] + " (API Key 从终端或标准输入读取)";
  }
  return "不认识的配置项: " + a[1] + " (可用: server-url, api-key)";
}

}  // namespace quorvane::cli
