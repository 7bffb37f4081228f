#include "sync/init.hpp"

#include "api/storage.hpp"
#include "api/tasks.hpp"
#include "config/config.hpp"
#include "pyenv/pyenv.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "sync/layout.hpp"
#include "sync/remote.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::FileKind;
using support::Result;

namespace {

constexpr std::string_view kDefaultIgnoreText =
    "# Patterns similar to .gitignore\n__pycache__/\n*.pyc\n";

std::string_view categoryLine(Listing listing) {
  switch (listing) {
    case Listing::Pycodes:
      return "拉取远端 /models/pycodes 下的所有文件...\n";
    case Listing::Procs:
      return "拉取远端 /models/procs 下的所有模型...\n";
    case Listing::Pipelines:
      return "拉取远端 /models/pipelines 下的所有模型...\n";
  }
  return {};
}

// The directory name taken from the workspace: its trimmed name when that is one plain path
// element, else the workspace ID.
std::string defaultDirName(const std::string& name, const std::string& id) {
  std::string n = support::trimSpace(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
      n.find('\\') != std::string::npos) {
    return id;
  }
  return n;
}

Result<void> downloadCategory(support::Context& ctx, api::ApiClient& client,
                              const std::string& root, const Category& category) {
  ctx.console.out(categoryLine(category.listing));
  auto items = listCategory(client, category);
  if (!items) return std::unexpected(items.error());
  for (const auto& item : *items) {
    auto place = localRelPath(category, item.FileName);
    if (!place.taken) continue;
    const std::string localPath = support::joinPath(root, place.localRel);
    if (auto r = support::mkdirAll(support::dirName(localPath), support::kDirMode); !r) return r;
    auto bytes = api::downloadByFileName(client, item.FileName);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string line = "  下载: " + std::string(category.localDir) + "/" + place.rel + "\n";
    if (category.listing != Listing::Pycodes) ctx.console.out(line);
    if (auto r = support::writeFileAtomic(localPath, *bytes, support::kPublicFileMode); !r)
      return r;
    if (category.listing == Listing::Pycodes) ctx.console.out(line);
  }
  return {};
}

void preparePythonEnvironment(support::Context& ctx, const std::string& root) {
  auto& con = ctx.console;
  con.out("创建 Python 虚拟环境 (.venv)...\n");
  if (auto r = pyenv::runUVVenv(ctx, root); !r) {
    con.out("  警告: 无法创建虚拟环境: " + r.error().message() + "\n");
    return;
  }
  if (auto r = pyenv::installEditableIfPyproject(ctx, root); !r) {
    con.out("  警告: 无法以可编辑模式安装 pycodes 下的 Python 包: " + r.error().message() + "\n");
  }
  if (auto r = pyenv::installOrUpdateQuorvaneStub(ctx, root, pyenv::Upgrade::No); !r) {
    con.out("  警告: 无法安装 quorvane-stub: " + r.error().message() + "\n");
  }
}

}  // namespace

Result<void> cmdInit(support::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return support::fail("用法: quorvane init <workspace_id> [target_dir]");
  const std::string& workspaceID = args[0];
  const std::string targetArg = args.size() > 1 ? support::trimSpace(args[1]) : "";

  auto cfg = config::ensureConfigInteractive(ctx);
  if (!cfg) return std::unexpected(cfg.error());
  auto metaClient = makeClient(ctx, *cfg, "");
  if (!metaClient) return std::unexpected(metaClient.error());
  auto ws = api::getWorkspaceByID(*metaClient, workspaceID);
  if (!ws) return std::unexpected(ws.error());

  auto dir = support::currentDir(ctx);
  if (!dir) return std::unexpected(dir.error());
  const std::string& cwd = *dir;
  std::string root;
  if (targetArg.empty()) {
    root = support::joinPath(cwd, defaultDirName(ws->Name, workspaceID));
  } else if (!support::isAbsPath(targetArg)) {
    root = support::joinPath(cwd, targetArg);
  } else {
    root = targetArg;
  }

  auto kind = support::statKind(root, support::FollowLinks::Yes);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == FileKind::Directory) {
    return support::fail("目标目录已存在，无法在该目录中初始化: " + root);
  }
  if (*kind != FileKind::Missing) return support::fail("目标路径已存在且不是目录: " + root);

  if (auto r = support::mkdirAll(root, support::kDirMode); !r) return r;
  if (auto r = workspace::saveWorkspaceInfo(root, workspaceID); !r) return r;
  ctx.console.out("正在将 Workspace " + ws->Name + " (" + workspaceID + ") 初始化到目录: " + root +
                  "\n");

  const std::string ignorePath = workspace::ignoreFilePath(root);
  if (auto k = support::statKind(ignorePath, support::FollowLinks::Yes);
      k && *k == FileKind::Missing) {
    // A default ignore file is a convenience: failing to write it does not stop init.
    (void)support::mkdirAll(workspace::workspaceMetaDir(root), support::kDirMode);
    (void)support::writeFileAtomic(ignorePath, kDefaultIgnoreText, support::kPublicFileMode);
  }

  auto info = workspace::loadWorkspaceInfo(root);
  if (!info) return std::unexpected(info.error());
  auto client = makeClient(ctx, *cfg, info->WorkspaceID);
  if (!client) return std::unexpected(client.error());
  for (const auto& category : kCategories) {
    if (auto r = downloadCategory(ctx, *client, root, category); !r) return r;
  }

  auto snapshot = workspace::snapshotWorkspace(root, workspace::loadIgnoreMatcher(root), ctx.clock);
  if (!snapshot) return std::unexpected(snapshot.error());
  workspace::FileState state;
  state.Files = std::move(*snapshot);
  if (auto r = workspace::saveFileState(root, state, ctx.clock); !r) return r;

  preparePythonEnvironment(ctx, root);
  ctx.console.out("初始化完成。\n");
  return {};
}

}  // namespace quorvane::sync
