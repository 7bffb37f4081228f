/*
 * Drives uv to set up a project's Python environment: it creates the environment, installs the
 * packages under pycodes/ in editable mode, and installs or upgrades quorvane-stub from an index
 * below the configured base URL. Each step is a child process started through ctx.runner, in the
 * project root or, for an editable install, in the package's own directory. Errors go back to the
 * caller, except that a failed editable install is only printed unless an interrupt came in.
 */
#include "pyenv/pyenv.hpp"

#include <vector>

#include "support/fs.hpp"

namespace quorvane::pyenv {

namespace {

using support::ChildStdout;
using support::FileKind;
using support::FollowLinks;

const std::string kUv = "uv";
const std::string kPycodes = "pycodes";

}  // namespace

support::Result<void> runUVVenv(support::Context& ctx, const std::string& root) {
  return ctx.runner.run(kUv, {"venv"}, root, ChildStdout::Console);
}

support::Result<void> installEditableIfPyproject(support::Context& ctx, const std::string& root) {
  auto& con = ctx.console;
  const std::string pycodes = support::joinPath(root, kPycodes);
  // Links are followed here, so pycodes itself may be a link to a directory, though its entries
  // may not.
  TRY_ASSIGN(auto kind, support::statKind(pycodes, FollowLinks::Yes));
  if (kind == FileKind::Missing) {
    con.out("  提示: 当前目录下未找到 pycodes 目录，跳过 Python 包的可编辑安装。\n");
    return {};
  }
  if (kind != FileKind::Directory) {
    con.out("  提示: 路径 pycodes 不是目录，跳过 Python 包的可编辑安装。\n");
    return {};
  }

  TRY_ASSIGN(auto entries, support::listDir(pycodes));

  bool foundPackage = false;
  for (const auto& entry : entries) {
    // Only real directories count: a link to a directory is not a package of this workspace.
    if (entry.kind != FileKind::Directory || entry.name.starts_with('.')) continue;
    const std::string dir = support::joinPath(pycodes, entry.name);
    // Not following links: any entry of that name, even a dangling link, marks a package.
    TRY_ASSIGN(auto project,
               support::statKind(support::joinPath(dir, "pyproject.toml"), FollowLinks::No));
    if (project == FileKind::Missing) {
      con.out("  提示: 目录 pycodes/" + entry.name + " 下没有 pyproject.toml，跳过可编辑安装。\n");
      continue;
    }
    con.out("在虚拟环境中以可编辑模式安装目录 pycodes/" + entry.name + " ... ");
    // The child's standard output is discarded so that it does not break up the line which the
    // mark below completes.
    auto installed = ctx.runner.run(kUv, {"pip", "install", "--no-deps", "-q", "-e", "."}, dir,
                                    ChildStdout::Discard);
    con.out(installed ? "✅ 成功\n" : "❌ 失败\n");
    // Set after a failed install too: it records that a pyproject.toml was found, which is what
    // the closing hint is about.
    foundPackage = true;
    // After an interrupt no further package is installed.
    if (!installed && support::interruptSignal(ctx) != 0) return installed;
  }
  if (!foundPackage) {
    con.out("  提示: 在 pycodes/ 下的一级子目录中均未发现 pyproject.toml，跳过可编辑安装。\n");
  }
  return {};
}

support::Result<void> installOrUpdateQuorvaneStub(support::Context& ctx, const std::string& root,
                                                  Upgrade upgrade) {
  std::vector<std::string> args{"pip", "install",
                                "--index=" + ctx.settings.updateBaseUrl + "/simple"};
  if (upgrade == Upgrade::Yes) args.emplace_back("--upgrade");
  args.emplace_back("quorvane-stub");
  return ctx.runner.run(kUv, args, root, ChildStdout::Console);
}

support::Result<void> cmdUpdateStub(support::Context& ctx, const std::string& root) {
  ctx.console.out("更新虚拟环境中的 quorvane-stub ...\n");
  // A failure returns from here, so the closing message appears only after success.
  TRY(installOrUpdateQuorvaneStub(ctx, root, Upgrade::Yes));
  ctx.console.out("quorvane-stub 更新完成。\n");
  return {};
}

}  // namespace quorvane::pyenv
