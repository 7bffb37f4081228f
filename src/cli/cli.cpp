#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <span>
#include <string_view>

#include "cli/config_command.hpp"
#include "config/config.hpp"
#include "config/version_check.hpp"
#include "net/rate_limit.hpp"
#include "pyenv/pyenv.hpp"
#include "run/run.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/diff.hpp"
#include "sync/init.hpp"
#include "sync/lookup.hpp"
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

// The options a command may be given; each is one bit of Invocation::flags.
enum Flag : unsigned {
  kDryRun = 1U << 0U,
  kQuiet = 1U << 1U,
  kPorcelain = 1U << 2U,
  kExitCode = 1U << 3U,
  kVerbose = 1U << 4U,
  kForce = 1U << 5U,
  kCheck = 1U << 6U,
  kMaxDelete = 1U << 7U,
  kNameOnly = 1U << 8U,
  kColor = 1U << 9U,
  kJson = 1U << 10U,
  kPushFirst = 1U << 11U,
  kNoPush = 1U << 12U,
  kDetach = 1U << 13U,
  kDuration = 1U << 14U,
  kCount = 1U << 15U,
  kBwLimit = 1U << 16U,
};

// What an option's value must be.
enum class ValueKind {
  Count,  // a whole number (or one of Option::choices)
  Rate,   // bytes a second with an optional unit (net::parseByteRate)
};

struct Option {
  char shortName;  // '\0': none
  std::string_view longName;
  Flag flag;
  std::string_view help;
  // The name of the value the option takes ("--max-delete N" or "--max-delete=N"); empty for
  // an option that takes none.
  std::string_view valueName = {};
  // The option it is given with, or 0.
  unsigned needs = 0;
  // The values it takes; empty: a whole number.
  std::span<const std::string_view> choices = {};
  ValueKind kind = ValueKind::Count;
};

// What the front end hands a command: the workspace root, the words after the command word
// that are not options and, for commands that need them, the configuration and the workspace
// identity.
struct Invocation {
  std::string root;
  Args args;
  unsigned flags = 0;
  // The values of the options that take one, by option.
  std::map<Flag, std::string> values;
  config::Config cfg;
  workspace::WorkspaceInfo info;

  // The exit status of a command that returned no error; set by status --exit-code.
  int status = 0;

  bool has(Flag f) const { return (flags & f) != 0; }
};

// What the front end obtains before a command runs. Config: the configuration, and the
// workspace identity only when the command runs inside a workspace.
enum class Needs { Nothing, Workspace, Config, ConfigAndWorkspace };

// Whether the command holds the workspace lock while it runs: commands that change files of the
// workspace run one at a time.
enum class Lock { No, Workspace };

// How the words after the command word are read: checked against the command's options and
// argument count; checked against its options only, with surplus words ignored as they always
// were (update-stub and check-update, which touch neither the workspace's files nor the
// platform); or not looked at (the version line and the overview).
enum class Parse { Strict, IgnoreSurplusWords, Lenient };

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
  Result<void> (*run)(Context&, Invocation&);

  // The command's own help: its arguments as written in the usage line, how many it takes,
  // its options, what it does (after the summary), the environment variables that change
  // what it does, and one example.
  Parse parse;
  std::string_view argsSynopsis;
  std::size_t maxArgs;
  std::span<const Option> options;
  std::string_view about;
  std::span<const std::string_view> env;
  std::string_view example;
  // Why the arguments are refused, or empty; nullptr: any count up to maxArgs is taken.
  std::string (*checkArgs)(const Args&) = nullptr;
};

// The argument count of a command that takes any number of paths.
constexpr std::size_t kManyArgs = 1 << 20;

constexpr Option kDryRunOption{'n', "dry-run", kDryRun, "只列出将要做的事，不做任何改动"};
constexpr Option kQuietOption{'q', "quiet", kQuiet, "不逐个列出文件，只打印汇总和失败"};
constexpr Option kVerboseOption{'\0', "verbose", kVerbose,
                                "在标准错误上为每个请求打印一行：方法、URL、状态、字节数、耗时"};

constexpr Option kJsonOption{'\0', "json", kJson,
                             "在标准输出上以 JSON Lines 报告事件，每行一个 (格式见 README)"};

constexpr Option kBwLimitOption{'\0',
                                "bwlimit",
                                kBwLimit,
                                "所有传输合计每秒最多收发 RATE 字节: 500k、2M、1.5G (k/M/G 按 "
                                "1024 计，KB/MB/GB 按 1000)，无单位为字节；0 不限",
                                "RATE",
                                0,
                                {},
                                ValueKind::Rate};

constexpr std::array kInitOptions{kQuietOption, kVerboseOption, kBwLimitOption, kJsonOption};
constexpr std::array kPushOptions{
    kDryRunOption,
    kQuietOption,
    kVerboseOption,
    Option{'\0', "force", kForce, "不检查平台上的改动，也不限制删除数，直接上传和删除"},
    Option{'\0', "max-delete", kMaxDelete, "最多删除平台上的 N 个文件，超过时停下询问或拒绝", "N"},
    Option{'\0', "check", kCheck, "与 --dry-run 一起: 检查平台上的改动，报告 push 会拒绝什么", "",
           kDryRun},
    kBwLimitOption,
    kJsonOption,
};
constexpr std::array kPullOptions{kDryRunOption, kQuietOption, kVerboseOption, kBwLimitOption,
                                  kJsonOption};
constexpr std::array kRunOptions{
    kVerboseOption,
    Option{'\0', "push", kPushFirst, "有本地改动时不询问，先 push 再提交 (push 失败则不提交)"},
    Option{'\0', "no-push", kNoPush, "有本地改动时不询问，用服务器上次同步的代码运行"},
    Option{'\0', "detach", kDetach, "提交任务后即退出，不跟踪 (之后用 quorvane watch 跟踪)"},
    Option{'\0', "duration", kDuration, "任务参数 duration (秒，默认 600)", "SECONDS"},
    kBwLimitOption,
    kJsonOption,
};
constexpr std::array kWatchOptions{kVerboseOption, kJsonOption};
constexpr std::array kTasksOptions{
    Option{'n', "max-count", kCount, "最多列出 N 个任务 (默认 20)", "N"},
    kJsonOption,
};
constexpr std::array kNetworkOptions{kVerboseOption};
constexpr std::array kLookupOptions{kVerboseOption, kJsonOption};
constexpr std::array kStatusOptions{
    Option{'\0', "porcelain", kPorcelain, "稳定的机器可读格式，每行 \"代码 路径\" (见 README)"},
    Option{'\0', "exit-code", kExitCode, "有待 push 的改动时以状态 1 退出"},
    kJsonOption,
};
constexpr std::array<Option, 0> kNoOptions{};
constexpr std::array<std::string_view, 3> kColorChoices{"auto", "always", "never"};
constexpr std::array kDiffOptions{
    Option{'\0', "name-only", kNameOnly, "只列出路径: M 不同，A 只在本地，D 只在平台上"},
    Option{'\0', "exit-code", kExitCode, "有不同时以状态 1 退出"},
    Option{'\0', "color", kColor, "何时着色: auto (终端上，NO_COLOR 未设置时)、always 或 never",
           "WHEN", 0, kColorChoices},
    kVerboseOption,
    kJsonOption,
};

// The environment variables named in the commands' help, with what they do.
struct EnvVar {
  std::string_view name;
  std::string_view help;
};
constexpr std::array kEnvVars{
    EnvVar{"QUORVANE_TRANSFERS", "同时进行的下载、上传或删除数 (1 到 64，默认 64)"},
    EnvVar{"QUORVANE_BWLIMIT", "未给出 --bwlimit 时的带宽上限 (写法同 --bwlimit)"},
    EnvVar{"QUORVANE_PUSH_CHECK", "为 off 时 push 不检查平台上的改动，也不限制删除数 (同 --force)"},
    EnvVar{"QUORVANE_FLUSH", "为 each 时逐个文件刷入磁盘，而不是每组刷一次整个文件系统"},
    EnvVar{"QUORVANE_PROGRESS", "为 0 时不在终端上显示传输状态行"},
    EnvVar{"QUORVANE_FOLLOW_PATIENCE",
           "跟踪任务时最多等待平台恢复多少秒 (默认 600；0: 第一次查询失败即结束)"},
    EnvVar{"QUORVANE_NO_UPDATE_CHECK", "非空时不做每日的版本检查"},
    EnvVar{"QUORVANE_DEBUG", "为 1 时与 --verbose 相同"},
    EnvVar{"QUORVANE_SERVER_URL", "代替配置文件中的服务器地址 (不询问，不写入文件)"},
    EnvVar{"QUORVANE_API_KEY", "代替配置文件中的 API Key (不询问，不写入文件)"},
    EnvVar{"HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "代理设置"},
    EnvVar{"SSL_CERT_FILE, SSL_CERT_DIR",
           "用于校验服务器证书的根证书 (QUORVANE_CA_BUNDLE: 另加的公司 CA，只用于本工具)"},
    EnvVar{"HOME", "配置文件 ~/.quorvane/config.json 所在的目录"},
    EnvVar{"PATH", "在其中查找 uv"},
};

constexpr std::array<std::string_view, 11> kPushEnv{"QUORVANE_SERVER_URL",
                                                    "QUORVANE_API_KEY",
                                                    "QUORVANE_TRANSFERS",
                                                    "QUORVANE_BWLIMIT",
                                                    "QUORVANE_PUSH_CHECK",
                                                    "QUORVANE_PROGRESS",
                                                    "QUORVANE_NO_UPDATE_CHECK",
                                                    "QUORVANE_DEBUG",
                                                    "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                    "SSL_CERT_FILE, SSL_CERT_DIR",
                                                    "HOME"};
constexpr std::array<std::string_view, 7> kRequestEnv{"QUORVANE_SERVER_URL",
                                                      "QUORVANE_API_KEY",
                                                      "QUORVANE_NO_UPDATE_CHECK",
                                                      "QUORVANE_DEBUG",
                                                      "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                      "SSL_CERT_FILE, SSL_CERT_DIR",
                                                      "HOME"};
constexpr std::array<std::string_view, 8> kFollowEnv{"QUORVANE_SERVER_URL",
                                                     "QUORVANE_API_KEY",
                                                     "QUORVANE_FOLLOW_PATIENCE",
                                                     "QUORVANE_NO_UPDATE_CHECK",
                                                     "QUORVANE_DEBUG",
                                                     "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                     "SSL_CERT_FILE, SSL_CERT_DIR",
                                                     "HOME"};
constexpr std::array<std::string_view, 9> kRunEnv{"QUORVANE_SERVER_URL",
                                                  "QUORVANE_API_KEY",
                                                  "QUORVANE_FOLLOW_PATIENCE",
                                                  "QUORVANE_BWLIMIT",
                                                  "QUORVANE_NO_UPDATE_CHECK",
                                                  "QUORVANE_DEBUG",
                                                  "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                  "SSL_CERT_FILE, SSL_CERT_DIR",
                                                  "HOME"};
constexpr std::array<std::string_view, 11> kPullEnv{"QUORVANE_SERVER_URL",
                                                    "QUORVANE_API_KEY",
                                                    "QUORVANE_TRANSFERS",
                                                    "QUORVANE_BWLIMIT",
                                                    "QUORVANE_FLUSH",
                                                    "QUORVANE_PROGRESS",
                                                    "QUORVANE_NO_UPDATE_CHECK",
                                                    "QUORVANE_DEBUG",
                                                    "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                    "SSL_CERT_FILE, SSL_CERT_DIR",
                                                    "HOME"};
constexpr std::array<std::string_view, 12> kInitEnv{"QUORVANE_SERVER_URL",
                                                    "QUORVANE_API_KEY",
                                                    "QUORVANE_TRANSFERS",
                                                    "QUORVANE_BWLIMIT",
                                                    "QUORVANE_FLUSH",
                                                    "QUORVANE_PROGRESS",
                                                    "QUORVANE_NO_UPDATE_CHECK",
                                                    "QUORVANE_DEBUG",
                                                    "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                    "SSL_CERT_FILE, SSL_CERT_DIR",
                                                    "HOME",
                                                    "PATH"};
constexpr std::array<std::string_view, 6> kConfigEnv{"QUORVANE_SERVER_URL",
                                                     "QUORVANE_API_KEY",
                                                     "QUORVANE_DEBUG",
                                                     "HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                                                     "SSL_CERT_FILE, SSL_CERT_DIR",
                                                     "HOME"};
constexpr std::array<std::string_view, 1> kStubEnv{"PATH"};
constexpr std::array<std::string_view, 3> kCheckUpdateEnv{
    "QUORVANE_DEBUG", "HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "HOME"};
constexpr std::array<std::string_view, 0> kNoEnv{};

// Runs `command` with a status line of its transfers on standard error, when that is a
// terminal and QUORVANE_PROGRESS is not "0"; the line is gone when the command returns.
template <class Command>
Result<void> withProgress(Context& ctx, Command command) {
  if (!ctx.console.errIsTerminal() || ctx.env.get("QUORVANE_PROGRESS") == "0") return command(ctx);
  support::ProgressLine line(ctx.console, ctx.clock);
  Context inner{line,         ctx.clock,         ctx.env,       ctx.runner,
                ctx.settings, ctx.workingDir,    ctx.interrupt, &line,
                ctx.quiet,    ctx.traceRequests, ctx.events};
  auto result = command(inner);
  line.finish();
  return result;
}

// The command entries: each hands the invocation to the module that does the work.
Result<void> runInit(Context& ctx, Invocation& inv) {
  return withProgress(ctx, [&](Context& c) { return sync::cmdInit(c, inv.args); });
}
Result<void> runPush(Context& ctx, Invocation& inv) {
  sync::PushOptions options;
  if (inv.has(kForce)) options.check = sync::RemoteCheck::Off;
  if (inv.has(kMaxDelete)) options.limit.maxDelete = std::stoull(inv.values[kMaxDelete]);
  if (inv.has(kDryRun)) {
    // What push would send is what status shows; nothing is sent or rewritten.
    TRY(sync::cmdStatus(ctx, inv.root));
    if (inv.has(kCheck) && options.check == sync::RemoteCheck::On) {
      TRY(sync::cmdPushCheck(ctx, inv.root, inv.cfg, inv.info, options.limit));
    }
    ctx.console.out("push 演练: 没有上传、删除或改写任何文件。\n");
    return {};
  }
  return withProgress(
      ctx, [&](Context& c) { return sync::cmdPush(c, inv.root, inv.cfg, inv.info, options); });
}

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
Result<void> runStatus(Context& ctx, Invocation& inv) {
  TRY_ASSIGN(const bool pending,
             checkFailure(inv, sync::cmdStatus(ctx, inv.root,
                                               inv.has(kPorcelain) ? sync::StatusFormat::Porcelain
                                                                   : sync::StatusFormat::Human)));
  if (pending && inv.has(kExitCode)) inv.status = 1;
  return {};
}
Result<void> runDiff(Context& ctx, Invocation& inv) {
  sync::DiffOptions options{inv.args, inv.has(kNameOnly), false};
  const std::string when = inv.has(kColor) ? inv.values[kColor] : "auto";
  options.color = when == "always" ||
                  (when == "auto" && ctx.console.outIsTerminal() && !ctx.env.get("NO_COLOR"));
  TRY_ASSIGN(const bool differs,
             checkFailure(inv, sync::cmdDiff(ctx, inv.root, inv.cfg, inv.info, options)));
  if (differs && inv.has(kExitCode)) inv.status = 1;
  return {};
}
Result<void> runPull(Context& ctx, Invocation& inv) {
  if (inv.has(kDryRun)) return sync::cmdPullDryRun(ctx, inv.root, inv.cfg, inv.info);
  return withProgress(ctx,
                      [&](Context& c) { return sync::cmdPull(c, inv.root, inv.cfg, inv.info); });
}
Result<void> runRun(Context& ctx, Invocation& inv) {
  run::RunOptions options;
  if (inv.has(kPushFirst) && inv.has(kNoPush)) {
    return support::fail(
        support::Error("--push 和 --no-push 不能一起使用").withExitStatus(support::kExitUsage));
  }
  if (inv.has(kPushFirst)) options.push = run::PushFirst::Yes;
  if (inv.has(kNoPush)) options.push = run::PushFirst::No;
  if (inv.has(kDetach)) options.follow = run::Follow::Detach;
  if (inv.has(kDuration)) options.duration = std::stoll(inv.values[kDuration]);
  return run::cmdRun(ctx, inv.root, inv.cfg, inv.info, inv.args, options);
}
// How many tasks "tasks" lists unless -n says otherwise.
constexpr std::size_t kDefaultTaskCount = 20;
Result<void> runTasks(Context& ctx, Invocation& inv) {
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
Result<void> runHelp(Context& ctx, Invocation& inv);
Result<void> runCompletion(Context& ctx, Invocation& inv);
Result<void> runConfig(Context& ctx, Invocation& inv) {
  const Args& a = inv.args;
  if (a.empty()) return cmdConfigShow(ctx);
  if (a[0] == "check") return cmdConfigCheck(ctx);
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

// The forms of "config": nothing, "check", "set server-url URL", "set api-key". Returns why
// other words are refused, or nothing.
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
std::string checkCompletionArgs(const Args& a) {
  if (a.empty()) return "缺少参数: <bash|zsh|fish>";
  if (a[0] != "bash" && a[0] != "zsh" && a[0] != "fish") {
    return "不支持的 shell: " + a[0] + " (可用: bash, zsh, fish)";
  }
  return {};
}

constexpr std::array<Command, 16> kCommands{{
    {"init",
     {},
     "init <workspace_id> [target_dir]   ",
     "在当前目录下创建子目录并初始化为指定 Workspace 的本地副本",
     Needs::Nothing,
     Lock::No,
     "init 失败: ",
     runInit,
     Parse::Strict,
     "<workspace_id> [target_dir]",
     2,
     kInitOptions,
     "把 Workspace 中 pycodes、procs 和 pipelines 的全部文件下载到新目录 target_dir\n"
     "(默认用 Workspace 的名称)，记录同步状态，并用 uv 准备 Python 虚拟环境 .venv。\n"
     "目录已存在时不做任何事。第一次使用时会询问服务器地址和 API Key。",
     kInitEnv,
     "quorvane init 3f2a9c my-models"},
    {"push",
     {},
     "push                                ",
     "将本地模型代码文件修改增量上传到服务器",
     Needs::ConfigAndWorkspace,
     Lock::Workspace,
     "push 失败: ",
     runPush,
     Parse::Strict,
     "",
     0,
     kPushOptions,
     "按内容比较上次同步以来的改动：上传新增和修改的文件，删除服务器上本地已删除的文件。\n"
     "上传前先更新每个模型文件的 pythonPackageFiles 列表。在 Workspace 根目录中运行。\n"
     "发送前先检查平台: 要覆盖或删除的文件在上次同步后被他人改动时，什么也不发送 (退出状态 3)；\n"
     "删除过多时 (清空一个类别，或超过已同步文件的一半且多于 10 个) 在终端上询问，否则拒绝\n"
     "(退出状态 4)。",
     kPushEnv,
     "quorvane push --dry-run"},
    {"status",
     {},
     "status                              ",
     "查看下次 push 将上传和删除的文件",
     Needs::Workspace,
     Lock::No,
     "status 失败: ",
     runStatus,
     Parse::Strict,
     "",
     0,
     kStatusOptions,
     "列出下次 push 将改写的模型文件、将上传的文件 (新增或修改) 和将删除的文件。\n"
     "不访问网络，不需要配置，也不改动任何文件。",
     kNoEnv,
     "quorvane status --porcelain"},
    {"diff",
     {},
     "diff [PATH...]                      ",
     "比较本地文件与平台上的版本",
     Needs::ConfigAndWorkspace,
     Lock::No,
     "diff 失败: ",
     runDiff,
     Parse::Strict,
     "[PATH...]",
     kManyArgs,
     kDiffOptions,
     "对本地与平台上内容不同的每个文件 (或给出的路径和目录下的文件) 打印统一格式的差异，\n"
     "平台上的版本在前 (platform/PATH)，本地版本在后 (local/PATH)，可用 patch 应用。\n"
     "二进制文件只列出名字。平台上的文件只读入内存，不写入任何文件，也不加锁。",
     kRequestEnv,
     "quorvane diff pycodes/pkg"},
    {"pull",
     {},
     "pull                                ",
     "从服务器拉取模型代码的最新文件",
     Needs::ConfigAndWorkspace,
     Lock::Workspace,
     "pull 失败: ",
     runPull,
     Parse::Strict,
     "",
     0,
     kPullOptions,
     "下载服务器上的全部文件。与服务器内容不同的本地文件先改名为 NAME.local.bak\n"
     "(或 .local.bak.N) 保留，再写入服务器的版本。在 Workspace 根目录中运行。",
     kPullEnv,
     "quorvane pull --dry-run"},
    {"run",
     {},
     "run <scenario_name>                 ",
     "运行Quorvane仿真任务并回显日志",
     Needs::ConfigAndWorkspace,
     Lock::Workspace,
     "run 失败: ",
     runRun,
     Parse::Strict,
     "<scenario_name>",
     1,
     kRunOptions,
     "有本地改动时先询问是否 push (--push 或 --no-push 事先回答)，然后为场景提交仿真任务，\n"
     "记入本 Workspace 的任务记录，每 2 秒查询一次任务，打印状态变化和新的日志，直到任务\n"
     "完成、失败或被取消。平台暂时无法访问时继续重试，最多 QUORVANE_FOLLOW_PATIENCE 秒。\n"
     "退出状态: 0 完成，1 失败，6 被取消，7 状态未知，8 与平台失去联系。",
     kRunEnv,
     "quorvane run tank_test --no-push --duration 3600"},
    {"watch",
     {},
     "watch [task_id]                     ",
     "跟踪已提交的仿真任务并回显日志",
     Needs::ConfigAndWorkspace,
     Lock::No,
     "watch 失败: ",
     runWatch,
     Parse::Strict,
     "[task_id]",
     1,
     kWatchOptions,
     "像 run 提交任务之后那样跟踪任务：打印状态变化和新的日志，直到任务结束。\n"
     "用于 run 被中断之后，或在另一个终端中查看。任务 ID 在 run 提交时打印；不给出时\n"
     "跟踪本 Workspace 最近提交的任务 (见 quorvane tasks)。退出状态与 run 相同。",
     kFollowEnv,
     "quorvane watch 7d1c0e"},
    {"tasks",
     {},
     "tasks                               ",
     "列出本 Workspace 最近提交的仿真任务",
     Needs::Workspace,
     Lock::No,
     "tasks 失败: ",
     runTasks,
     Parse::Strict,
     "",
     0,
     kTasksOptions,
     "从新到旧列出 run 在本 Workspace 中提交过的任务，每行一个: 提交时间 (UTC)、任务 ID、\n"
     "场景和跟踪时看到的结果 (没有看到结果时为 -)。不访问网络。",
     kNoEnv,
     "quorvane tasks -n 5"},
    {"workspaces",
     {},
     "workspaces                          ",
     "列出 API Key 可以访问的 Workspace",
     Needs::Config,
     Lock::No,
     "workspaces 失败: ",
     runWorkspaces,
     Parse::Strict,
     "",
     0,
     kLookupOptions,
     "每行一个 Workspace: ID 和名称，按平台给出的顺序。在 Workspace 中运行时，\n"
     "当前的 Workspace 前面标有 \"*\"。",
     kRequestEnv,
     "quorvane workspaces"},
    {"scenarios",
     {},
     "scenarios                           ",
     "列出当前 Workspace 的场景",
     Needs::ConfigAndWorkspace,
     Lock::No,
     "scenarios 失败: ",
     runScenarios,
     Parse::Strict,
     "",
     0,
     kLookupOptions,
     "每行一个场景名 (平台上的 /models/scenarios/NAME.scen.m)，按字节顺序排列，\n"
     "即 quorvane run 所用的名称。",
     kRequestEnv,
     "quorvane scenarios"},
    {"config",
     {},
     "config [check|set KEY [VALUE]]      ",
     "查看或修改服务器地址和 API Key",
     Needs::Nothing,
     Lock::No,
     "config 失败: ",
     runConfig,
     Parse::Strict,
     "[check | set server-url <url> | set api-key]",
     3,
     kNetworkOptions,
     "不带参数时显示配置文件的路径、服务器地址和隐藏后的 API Key。\n"
     "set server-url URL 检查并保存服务器地址；set api-key 从终端 (不回显) 或标准输入\n"
     "读取并保存 API Key；check 发送一个带认证的请求，说明服务器是否可以访问、\n"
     "API Key 是否有效。",
     kConfigEnv,
     "quorvane config set server-url https://models.example.com",
     checkConfigArgs},
    {"update-stub",
     {},
     "update-stub                         ",
     "更新当前 workspace 虚拟环境中的 quorvane-stub 包",
     Needs::Nothing,
     Lock::Workspace,
     "update-stub 失败: ",
     runUpdateStub,
     Parse::IgnoreSurplusWords,
     "",
     0,
     kNoOptions,
     "用 uv 在当前目录的 .venv 中安装或升级 quorvane-stub，需要时先创建 .venv。",
     kStubEnv,
     "quorvane update-stub"},
    {"check-update",
     {},
     "check-update                        ",
     "手动检查 CLI 是否有新版本",
     Needs::Nothing,
     Lock::No,
     "检查更新失败: ",
     runCheckUpdate,
     Parse::IgnoreSurplusWords,
     "",
     0,
     kNetworkOptions,
     "向更新服务器查询最新版本，并告诉你是否有更新的版本可以下载。",
     kCheckUpdateEnv,
     "quorvane check-update"},
    {"completion",
     {},
     "completion <bash|zsh|fish>          ",
     "打印 shell 补全脚本",
     Needs::Nothing,
     Lock::No,
     "completion 失败: ",
     runCompletion,
     Parse::Strict,
     "<bash|zsh|fish>",
     1,
     kNoOptions,
     "打印所给 shell 的补全脚本 (命令、选项和子命令)。bash: 写入\n"
     "~/.local/share/bash-completion/completions/quorvane；zsh: 写入 fpath 中的 _quorvane；\n"
     "fish: 写入 ~/.config/fish/completions/quorvane.fish。",
     kNoEnv,
     "quorvane completion bash > ~/.local/share/bash-completion/completions/quorvane",
     checkCompletionArgs},
    {"version",
     {"-v", "--version"},
     "version                             ",
     "显示 CLI 版本信息",
     Needs::Nothing,
     Lock::No,
     "",
     runVersion,
     Parse::Lenient,
     "",
     0,
     kNoOptions,
     "打印 CLI 的版本号。",
     kNoEnv,
     "quorvane version"},
    {"help",
     {"-h", "--help"},
     "",
     "显示帮助",
     Needs::Nothing,
     Lock::No,
     "",
     runHelp,
     Parse::Lenient,
     "[command]",
     1,
     kNoOptions,
     "不带参数时列出全部命令；带命令名时显示该命令的用法、选项、环境变量和示例。\n"
     "与 \"quorvane COMMAND --help\" 相同。",
     kNoEnv,
     "quorvane help push"},
}};

// The help text: a title, then the line of every listed command.
std::string helpText() {
  std::string text = "Quorvane本地开发 CLI\n\n用法:\n";
  for (const auto& c : kCommands) {
    if (!c.synopsis.empty()) {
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

std::string optionNames(const Option& o) {
  std::string names;
  if (o.shortName != '\0') names = std::string("-") + o.shortName + "|";
  names += "--" + std::string(o.longName);
  if (!o.valueName.empty()) names += " " + std::string(o.valueName);
  return names;
}

// "quorvane push [-n|--dry-run] [-q|--quiet] [--verbose]": the command, its options and its
// arguments.
std::string usageLine(const Command& c) {
  std::string line = "quorvane " + std::string(c.word);
  for (const auto& o : c.options) line += " [" + optionNames(o) + "]";
  if (!c.argsSynopsis.empty()) line += " " + std::string(c.argsSynopsis);
  return line;
}

std::string padRight(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The help of one command, printed by "help CMD", "CMD --help" and "CMD -h".
std::string commandHelp(const Command& c) {
  std::string text = "用法: " + usageLine(c) + "\n\n" + std::string(c.summary) + "。\n" +
                     std::string(c.about) + "\n\n选项:\n";
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& o : c.options) {
    std::string value = o.valueName.empty() ? "" : " " + std::string(o.valueName);
    rows.emplace_back(o.shortName != '\0'
                          ? std::string("-") + o.shortName + ", --" + std::string(o.longName)
                          : "    --" + std::string(o.longName) + value,
                      o.help);
  }
  rows.emplace_back("-h, --help", "显示此帮助");
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    text += "  " + padRight(r.first, width) + "  " + std::string(r.second) + "\n";
  }
  if (!c.env.empty()) {
    text += "\n环境变量:\n";
    std::size_t envWidth = 0;
    for (auto name : c.env) envWidth = std::max(envWidth, name.size());
    for (auto name : c.env) {
      for (const auto& v : kEnvVars) {
        if (v.name == name) {
          text += "  " + padRight(std::string(name), envWidth) + "  " + std::string(v.help) + "\n";
        }
      }
    }
  }
  text += "\n示例:\n  " + std::string(c.example) + "\n";
  return text;
}

Result<void> runHelp(Context& ctx, Invocation& inv) {
  // A word that names no command shows the overview, as "help" alone does.
  const Command* topic = inv.args.empty() ? nullptr : findCommand(inv.args[0]);
  if (topic != nullptr) {
    ctx.console.out(commandHelp(*topic));
  } else {
    usage(ctx.console);
  }
  return {};
}

// The words a shell completes after a command: its options, "-h" and "--help".
std::string optionWords(const Command& c) {
  std::string words;
  for (const auto& o : c.options) {
    if (o.shortName != '\0') words += std::string("-") + o.shortName + " ";
    words += "--" + std::string(o.longName) + " ";
  }
  return words + "-h --help";
}

// The words a shell completes as the first argument of a command, when it has fixed ones.
std::string argumentWords(const Command& c) {
  if (c.word == "config") return "check set";
  if (c.word == "completion") return "bash zsh fish";
  if (c.word == "help") {
    std::string words;
    for (const auto& other : kCommands) {
      if (!other.synopsis.empty()) words += (words.empty() ? "" : " ") + std::string(other.word);
    }
    return words;
  }
  return {};
}

std::string commandWords() {
  std::string words;
  for (const auto& c : kCommands) words += (words.empty() ? "" : " ") + std::string(c.word);
  return words;
}

// `text` inside single quotes of a POSIX shell.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

std::string bashCompletion() {
  std::string s =
      "# bash completion for quorvane\n"
      "_quorvane() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W " +
      shellQuote(commandWords()) +
      " -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  local opts= args=\n"
      "  case ${COMP_WORDS[1]} in\n";
  for (const auto& c : kCommands) {
    s += "    " + std::string(c.word) + ") opts=" + shellQuote(optionWords(c)) +
         " args=" + shellQuote(argumentWords(c)) + " ;;\n";
  }
  s += "  esac\n"
       "  if [ \"${COMP_WORDS[1]}\" = config ] && [ \"$COMP_CWORD\" -eq 3 ] &&\n"
       "    [ \"${COMP_WORDS[2]}\" = set ]; then\n"
       "    args='server-url api-key'\n"
       "  elif [ \"$COMP_CWORD\" -gt 2 ]; then\n"
       "    args=\n"
       "  fi\n"
       "  case $cur in\n"
       "    -*) COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\")) ;;\n"
       "    *) COMPREPLY=($(compgen -W \"$args\" -- \"$cur\")) ;;\n"
       "  esac\n"
       "}\n"
       "complete -F _quorvane quorvane\n";
  return s;
}

std::string zshCompletion() {
  std::string s =
      "#compdef quorvane\n"
      "_quorvane() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  for (const auto& c : kCommands) {
    s += "    " + shellQuote(std::string(c.word) + ":" + std::string(c.summary)) + "\n";
  }
  s += "  )\n"
       "  if (( CURRENT == 2 )); then\n"
       "    _describe command commands\n"
       "    return\n"
       "  fi\n"
       "  if [[ $words[2] == config && $words[3] == set && CURRENT -eq 4 ]]; then\n"
       "    compadd -- server-url api-key\n"
       "    return\n"
       "  fi\n"
       "  case $words[2] in\n";
  for (const auto& c : kCommands) {
    s += "    " + std::string(c.word) + ")\n      compadd -- " + optionWords(c);
    if (auto args = argumentWords(c); !args.empty()) {
      s += "\n      (( CURRENT == 3 )) && compadd -- " + args;
    }
    s += " ;;\n";
  }
  s += "  esac\n"
       "}\n"
       "_quorvane \"$@\"\n";
  return s;
}

std::string fishCompletion() {
  std::string s = "# fish completion for quorvane\ncomplete -c quorvane -f\n";
  for (const auto& c : kCommands) {
    s += "complete -c quorvane -n __fish_use_subcommand -a " + std::string(c.word) + " -d " +
         shellQuote(c.summary) + "\n";
    const std::string when =
        " -n " + shellQuote("__fish_seen_subcommand_from " + std::string(c.word));
    for (const auto& o : c.options) {
      s += "complete -c quorvane" + when;
      if (o.shortName != '\0') s += std::string(" -s ") + o.shortName;
      s += " -l " + std::string(o.longName) + " -d " + shellQuote(o.help) + "\n";
    }
    s += "complete -c quorvane" + when + " -s h -l help\n";
    if (auto args = argumentWords(c); !args.empty()) {
      s += "complete -c quorvane" + when + " -a " + shellQuote(args) + "\n";
    }
  }
  s += "complete -c quorvane -n " +
       shellQuote("__fish_seen_subcommand_from config; and __fish_seen_subcommand_from set") +
       " -a 'server-url api-key'\n";
  return s;
}

Result<void> runCompletion(Context& ctx, Invocation& inv) {
  const std::string& shell = inv.args[0];
  ctx.console.out(shell == "bash"  ? bashCompletion()
                  : shell == "zsh" ? zshCompletion()
                                   : fishCompletion());
  return {};
}

// The words after the command word, read against the command's options.
struct Parsed {
  bool help = false;
  unsigned flags = 0;
  std::map<Flag, std::string> values;
  Args args;
  std::string refused;  // the refusal message, when an argument is not taken
};

const Option* findOption(const Command& c, std::string_view arg) {
  for (const auto& o : c.options) {
    if (arg.starts_with("--") ? arg.substr(2) == o.longName
                              : arg.size() == 2 && arg[1] == o.shortName && o.shortName != '\0') {
      return &o;
    }
  }
  return nullptr;
}

Parsed parseArgs(const Command& c, std::span<const std::string> words) {
  Parsed p;
  bool optionsEnded = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (!optionsEnded && w == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (w == "-h" || w == "--help")) {
      p.help = true;
    } else if (!optionsEnded && w.size() > 1 && w[0] == '-') {
      // "--name=VALUE" for an option that takes a value.
      const auto eq = w.find('=');
      const Option* o = findOption(c, w.starts_with("--") && eq != std::string::npos
                                          ? std::string_view(w).substr(0, eq)
                                          : std::string_view(w));
      if (o != nullptr && !o->valueName.empty()) {
        if (eq != std::string::npos && w.starts_with("--")) {
          p.values[o->flag] = w.substr(eq + 1);
        } else if (k + 1 < words.size()) {
          p.values[o->flag] = words[++k];
        } else if (p.refused.empty()) {
          p.refused = "选项 " + w + " 缺少值 " + std::string(o->valueName);
        }
        p.flags |= o->flag;
        continue;
      }
      if (o != nullptr && eq == std::string::npos) {
        p.flags |= o->flag;
        continue;
      }
      // Short options may be written together: "-nq".
      bool allKnown = !w.starts_with("--");
      for (std::size_t i = 1; allKnown && i < w.size(); ++i) {
        const Option* one = findOption(c, std::string{'-', w[i]});
        if (one == nullptr || !one->valueName.empty()) {
          allKnown = false;
        } else {
          p.flags |= one->flag;
        }
      }
      if (!allKnown && p.refused.empty()) p.refused = "不支持的选项: " + w;
    } else if (p.args.size() < c.maxArgs) {
      p.args.push_back(w);
    } else if (p.refused.empty() && c.parse == Parse::Strict) {
      p.refused = "多余的参数: " + w;
    }
  }
  return p;
}

// The refusal of `value` as a bandwidth limit given by `source` (an option or a variable).
std::string rateRefusal(const std::string& source, const std::string& value) {
  return source + " 需要一个速率 (每秒字节数，可带单位 k、M、G，如 500k、2M): " + value;
}

// Why the values of the options are refused, or empty: each must be a whole number (a rate for
// a rate option), and an option that goes with another needs it.
std::string checkOptionValues(const Command& c, const Parsed& p) {
  for (const auto& o : c.options) {
    if ((p.flags & o.flag) == 0) continue;
    if (auto it = p.values.find(o.flag); it != p.values.end()) {
      const std::string& v = it->second;
      if (o.kind == ValueKind::Rate) {
        if (!net::parseByteRate(v)) return rateRefusal("--" + std::string(o.longName), v);
      } else if (!o.choices.empty()) {
        if (std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end()) {
          std::string list;
          for (auto ch : o.choices) list += (list.empty() ? "" : ", ") + std::string(ch);
          return "--" + std::string(o.longName) + " 只能是 " + list + ": " + v;
        }
      } else if (v.empty() || v.size() > 9 ||
                 !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return "--" + std::string(o.longName) + " 需要一个非负整数: " + v;
      }
    }
    if (o.needs != 0 && (p.flags & o.needs) == 0) {
      for (const auto& other : c.options) {
        if (other.flag == o.needs) {
          return "--" + std::string(o.longName) + " 只能与 --" + std::string(other.longName) +
                 " 一起使用";
        }
      }
    }
  }
  return {};
}

// Sets the bandwidth limit of a command that takes --bwlimit: the option's value, else
// QUORVANE_BWLIMIT's when set and not empty. Returns why that value is refused, or empty.
std::string applyBandwidthLimit(Context& ctx, const Command& c, const Parsed& p) {
  const bool takesLimit = std::any_of(c.options.begin(), c.options.end(),
                                      [](const Option& o) { return o.flag == kBwLimit; });
  if (!takesLimit) return {};
  std::string source = "--bwlimit";
  std::string value;
  if (auto it = p.values.find(kBwLimit); it != p.values.end()) {
    value = it->second;
  } else if (auto env = ctx.env.get("QUORVANE_BWLIMIT"); env && !env->empty()) {
    source = "QUORVANE_BWLIMIT";
    value = *env;
  } else {
    return {};
  }
  auto rate = net::parseByteRate(value);
  if (!rate) return rateRefusal(source, value);
  ctx.settings.bandwidthLimit = *rate;
  return {};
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
  for (const auto& c : kCommands) {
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

// The options that may stand before the command word, read off the front of `args`:
// "-C DIR" (run as if started in DIR; each one relative to the one before, as git takes them)
// and the options every workspace command takes ("--verbose", "-q", "--quiet"), which are handed
// to the command as if written right after its word. Returns why the line is refused, or "".
struct GlobalOptions {
  std::vector<std::string> dirs;
  Args flags;
  std::size_t commandAt = 0;  // the index of the command word
};
std::string readGlobalOptions(const Args& args, GlobalOptions& out) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-C") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return "-C 后缺少目录";
      out.dirs.push_back(args[i + 1]);
      i += 2;
    } else if (a == "--verbose" || a == "-q" || a == "--quiet") {
      out.flags.push_back(a);
      ++i;
    } else {
      break;
    }
  }
  out.commandAt = i;
  return {};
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
    auto cfg = config::ensureConfigAndCheckVersion(ctx);
    if (!cfg) {
      if (int sig = support::interruptSignal(ctx); sig != 0) {
        failure = std::string(support::kInterruptedMessage);
        return interrupted(ctx, cmd, sig);
      }
      failure = "加载配置失败: " + shownMessage(cfg.error());
      con.err(failure + "\n");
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
    return outcome.error().exitStatus();
  }
  return inv.status;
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
