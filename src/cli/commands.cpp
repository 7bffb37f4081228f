/*
 * Describes the whole command line as constant tables: options, environment variables, and one row
 * per command that ties a word to its function, preconditions, lock, argument rules and help.
 * Shared and command-specific options are gathered into arrays, environment bits into masks, and
 * the rows of kCommands refer to both. findCommand searches the rows, while commands() and
 * envVars() hand out views of the tables, from which the completion scripts, for example, take
 * their words. Nothing changes at run time, and the views stay valid because the arrays and string
 * literals live as long as the program.
 */
#include "cli/commands.hpp"

#include "cli/completion.hpp"
#include "cli/entries.hpp"
#include "cli/help.hpp"

namespace quorvane::cli {

namespace {

// Offered by push and pull. The letter -n belongs to the command, not to the program: tasks gives
// it to --max-count, so a letter must be unique only within one command's array.
constexpr Option kDryRunOption{'n', "dry-run", kDryRun, "只列出将要做的事，不做任何改动"};
constexpr Option kQuietOption{'q', "quiet", kQuiet, "不逐个列出文件，只打印汇总和失败"};
constexpr Option kVerboseOption{'\0', "verbose", kVerbose,
                                "在标准错误上为每个请求打印一行：方法、URL、状态、字节数、耗时"};

// Stands in each option array here except kNetworkOptions and the empty kNoOptions, so a change to
// its text shows in the help of nearly every command.
constexpr Option kJsonOption{'\0', "json", kJson,
                             "在标准输出上以 JSON Lines 报告事件，每行一个 (格式见 README)"};

// The fields are positional, so the defaults before the last one have to be spelled out: 0 for
// needing no other option, {} for no fixed choices. Only then can ValueKind::Rate replace the
// default Count, under which a value must be a whole number, which 500k is not.
constexpr Option kBwLimitOption{'\0',
                                "bwlimit",
                                kBwLimit,
                                "所有传输合计每秒最多收发 RATE 字节: 500k、2M、1.5G (k/M/G 按 "
                                "1024 计，KB/MB/GB 按 1000)，无单位为字节；0 不限",
                                "RATE",
                                0,
                                {},
                                ValueKind::Rate};

// Type and length are deduced from the entries, so adding an option changes no count. The order is
// kept by whatever walks the array: the completion words for init come out as "-q --quiet
// --verbose --bwlimit --json -h --help".
constexpr std::array kInitOptions{kQuietOption, kVerboseOption, kBwLimitOption, kJsonOption};
// Options written in place belong to push alone. A non-empty value name is what makes an option
// take a value: --max-delete has "N", while --force is a plain switch. --check gives an empty name
// only to reach the next field, which ties it to --dry-run.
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
// Has none of push's --force, --max-delete and --check, which all concern overwriting or deleting
// files on the platform.
constexpr std::array kPullOptions{kDryRunOption, kQuietOption, kVerboseOption, kBwLimitOption,
                                  kJsonOption};
// --push and --no-push are separate bits so that three cases can be told apart: push first, do not
// push, and neither given, when the user is asked. The default of 600 seconds stands only in the
// help text, since an Option has no field for it; keep the text in step with the code that reads
// the value.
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
// As with --duration, the default of 20 is help text only. There is no --verbose because the
// command sends no requests that could be traced.
constexpr std::array kTasksOptions{
    Option{'n', "max-count", kCount, "最多列出 N 个任务 (默认 20)", "N"},
    kJsonOption,
};
// For config and check-update, which send requests but offer no --json.
constexpr std::array kNetworkOptions{kVerboseOption};
// For workspaces and scenarios, which print one name or entry a line and take no arguments.
constexpr std::array kLookupOptions{kVerboseOption, kJsonOption};
// --exit-code shares the bit kExitCode with diff, but each command words its own help: here it
// reports changes waiting for a push, there any difference. A shared bit is no conflict, because
// an invocation runs one command.
constexpr std::array kStatusOptions{
    Option{'\0', "porcelain", kPorcelain, "稳定的机器可读格式，每行 \"代码 路径\" (见 README)"},
    Option{'\0', "exit-code", kExitCode, "有待 push 的改动时以状态 1 退出"},
    kJsonOption,
};
// Element type and size are written out because an empty list leaves nothing to deduce them from.
constexpr std::array<Option, 0> kNoOptions{};
// The type is named because string literals alone would deduce const char*, while Option::choices
// is a span of string views. That span points into this array, so the array needs static storage
// and must be defined before kDiffOptions.
constexpr std::array<std::string_view, 3> kColorChoices{"auto", "always", "never"};
// --color keeps the default ValueKind::Count; its non-empty choices are what limit the value to
// auto, always or never. The 0 before them says that it needs no other option.
constexpr std::array kDiffOptions{
    Option{'\0', "name-only", kNameOnly, "只列出路径: M 不同，A 只在本地，D 只在平台上"},
    Option{'\0', "exit-code", kExitCode, "有不同时以状态 1 退出"},
    Option{'\0', "color", kColor, "何时着色: auto (终端上，NO_COLOR 未设置时)、always 或 never",
           "WHEN", 0, kColorChoices},
    kVerboseOption,
    kJsonOption,
};

// In the order the help lists them.
constexpr std::array kEnvVars{
    EnvVar{kServerUrlEnv, "QUORVANE_SERVER_URL", "代替配置文件中的服务器地址 (不询问，不写入文件)"},
    EnvVar{kApiKeyEnv, "QUORVANE_API_KEY", "代替配置文件中的 API Key (不询问，不写入文件)"},
    EnvVar{kTransfersEnv, "QUORVANE_TRANSFERS", "同时进行的下载、上传或删除数 (1 到 64，默认 64)"},
    EnvVar{kFollowPatienceEnv, "QUORVANE_FOLLOW_PATIENCE",
           "跟踪任务时最多等待平台恢复多少秒 (默认 600；0: 第一次查询失败即结束)"},
    EnvVar{kBwLimitEnv, "QUORVANE_BWLIMIT", "未给出 --bwlimit 时的带宽上限 (写法同 --bwlimit)"},
    EnvVar{kPushCheckEnv, "QUORVANE_PUSH_CHECK",
           "为 off 时 push 不检查平台上的改动，也不限制删除数 (同 --force)"},
    EnvVar{kFlushEnv, "QUORVANE_FLUSH", "为 each 时逐个文件刷入磁盘，而不是每组刷一次整个文件系统"},
    EnvVar{kProgressEnv, "QUORVANE_PROGRESS", "为 0 时不在终端上显示传输状态行"},
    EnvVar{kNoUpdateCheckEnv, "QUORVANE_NO_UPDATE_CHECK", "非空时不做每日的版本检查"},
    EnvVar{kDebugEnv, "QUORVANE_DEBUG", "为 1 时与 --verbose 相同"},
    EnvVar{kProxyEnv, "HTTPS_PROXY, HTTP_PROXY, NO_PROXY", "代理设置"},
    EnvVar{kCertsEnv, "SSL_CERT_FILE, SSL_CERT_DIR",
           "用于校验服务器证书的根证书 (QUORVANE_CA_BUNDLE: 另加的公司 CA，只用于本工具)"},
    EnvVar{kHomeEnv, "HOME", "配置文件 ~/.quorvane/config.json 所在的目录"},
    EnvVar{kPathEnv, "PATH", "在其中查找 uv"},
};

// What every command that asks the platform reads: the configuration's overrides, the daily
// version check, the request trace, the network settings and the configuration's home.
constexpr unsigned kRequestEnv =
    kServerUrlEnv | kApiKeyEnv | kNoUpdateCheckEnv | kDebugEnv | kProxyEnv | kCertsEnv | kHomeEnv;
// What the commands that move files (init, push, pull) read besides.
constexpr unsigned kTransferEnv = kTransfersEnv | kBwLimitEnv | kProgressEnv;

// Fields are positional and many neighbours are string views, so two swapped texts still compile.
// The size is explicit: a surplus row fails to compile, but a missing one leaves an empty row with
// a null run at the end. Row order is the order of the help and of the completion lists. Rows that
// stop after the example get a null checkArgs; config and completion supply one. maxArgs counts
// words after the command, so config takes 3 for "set server-url URL". Command words go unquoted
// into the completion scripts, so they must contain no character special to a shell.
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
     kRequestEnv | kTransferEnv | kFlushEnv | kPathEnv,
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
     kRequestEnv | kTransferEnv | kPushCheckEnv,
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
     0,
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
     kRequestEnv | kTransferEnv | kFlushEnv,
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
     kRequestEnv | kFollowPatienceEnv | kBwLimitEnv,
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
     kRequestEnv | kFollowPatienceEnv,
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
     0,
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
     kServerUrlEnv | kApiKeyEnv | kDebugEnv | kProxyEnv | kCertsEnv | kHomeEnv,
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
     kPathEnv,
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
     kDebugEnv | kProxyEnv | kHomeEnv,
     "quorvane check-update"},
    {"completion",
     {},
     "completion <shell>                  ",
     "打印 shell 补全脚本",
     Needs::Nothing,
     Lock::No,
     "completion 失败: ",
     runCompletion,
     Parse::Strict,
     "<bash|zsh|fish|powershell>",
     1,
     kNoOptions,
     "打印所给 shell 的补全脚本 (命令、选项和子命令)。bash: 写入\n"
     "~/.local/share/bash-completion/completions/quorvane；zsh: 写入 fpath 中的 _quorvane；\n"
     "fish: 写入 ~/.config/fish/completions/quorvane.fish；powershell: 存为 quorvane.ps1，\n"
     "在 $PROFILE 中加入一行 \". 路径\\quorvane.ps1\"。",
     0,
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
     0,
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
     0,
     "quorvane help push"},
}};

}  // namespace

// The span refers to the table itself, so a caller may keep it; the order of the rows is the order
// in the help.
std::span<const EnvVar> envVars() { return kEnvVars; }

// Includes the help row, whose synopsis is empty. A caller that lists commands for the user has to
// test for that itself.
std::span<const Command> commands() { return kCommands; }

// Compares whole words with case: "-v" finds the version row, while "pu" finds nothing. The
// pointer leads into the constant table, so it stays valid and must not be freed.
const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word || c.shortForms[0] == word || c.shortForms[1] == word) {
      // Unused short forms are empty strings, so an empty word equals those of the very first row.
      // Without this test, looking up "" would return init instead of nullptr.
      if (!word.empty()) return &c;
    }
  }
  return nullptr;
}

}  // namespace quorvane::cli
