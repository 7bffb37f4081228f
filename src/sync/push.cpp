#include "sync/push.hpp"

#include "api/storage.hpp"
#include "support/fs.hpp"
#include "sync/layout.hpp"
#include "sync/package_lists.hpp"
#include "sync/remote.hpp"
#include "workspace/ignore.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Error;
using support::Result;

Result<void> cmdPush(support::Context& ctx, const std::string& root, const config::Config& cfg,
                     const workspace::WorkspaceInfo& info) {
  auto& con = ctx.console;
  const auto matcher = workspace::loadIgnoreMatcher(root);
  if (auto r = updateModelPythonFileLists(root, matcher); !r) return r;
  auto curr = workspace::snapshotWorkspace(root, matcher, ctx.clock);
  if (!curr) return std::unexpected(curr.error());

  // A missing or unreadable state means nothing is known to be on the platform yet.
  workspace::FileState state;
  if (auto loaded = workspace::loadFileState(root)) state = std::move(*loaded);
  const auto changes = workspace::diffFiles(state.Files, *curr);
  if (changes.changed.empty() && changes.deleted.empty()) {
    con.out("没有检测到本地修改。\n");
    return {};
  }

  auto client = makeClient(ctx, cfg, info.WorkspaceID);
  if (!client) return std::unexpected(client.error());
  con.out("即将上传 " + std::to_string(changes.changed.size()) + " 个文件，删除 " +
          std::to_string(changes.deleted.size()) + " 个文件。\n");
  for (const auto& rel : changes.changed) {
    if (auto r = api::uploadFile(*client, remotePath(rel), support::joinPath(root, rel)); !r) {
      return std::unexpected(Error::wrap("上传 %s 失败: %w", r.error(), {rel}));
    }
    con.out("  上传: " + rel + "\n");
  }
  for (const auto& rel : changes.deleted) {
    if (auto r = api::deleteFile(*client, remotePath(rel)); !r) {
      return std::unexpected(Error::wrap("删除远端文件 %s 失败: %w", r.error(), {rel}));
    }
    con.out("  删除: " + rel + "\n");
  }
  state.Files = std::move(*curr);
  if (auto r = workspace::saveFileState(root, state, ctx.clock); !r) return r;
  con.out("push 完成。\n");
  return {};
}

}  // namespace quorvane::sync
