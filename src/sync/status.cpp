#include "sync/status.hpp"

#include "sync/layout.hpp"
#include "sync/package_lists.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Result;

Result<void> cmdStatus(support::Context& ctx, const std::string& root) {
  auto& con = ctx.console;
  const auto matcher = workspace::loadIgnoreMatcher(root);
  TRY_ASSIGN(auto rewrites, planModelPythonFileLists(root, matcher));
  // status takes no lock and writes nothing, not even the stat cache.
  TRY_ASSIGN(auto disk,
             workspace::snapshotWorkspace(root, matcher, ctx.clock, workspace::StaleTempFiles::Keep,
                                          workspace::StatCacheWrite::Skip));

  // What push would snapshot: the files as they are, with the model files it rewrites first
  // taken at the content they would get.
  workspace::Snapshot curr;
  if (rewrites.empty()) {
    curr = std::move(disk);
  } else {
    workspace::SnapshotBuilder b;
    for (const auto& [path, hash] : disk) b.add(path, hash);
    for (const auto& m : rewrites) {
      if (disk.contains(m.rel)) b.add(m.rel, std::string_view(workspace::hashBytes(m.text)));
    }
    curr = std::move(b).take();
  }

  // A missing or unreadable state means nothing is known to be on the platform yet.
  workspace::Snapshot stored;
  if (auto loaded = workspace::loadFileState(root)) stored = std::move(loaded->Files);
  const auto changes = workspace::diffFiles(stored, curr);
  const Deletions deletions = splitDeletions(changes.deleted, curr);

  for (const auto& m : rewrites) con.out("  更新模型: " + m.rel + " (pythonPackageFiles)\n");
  if (changes.changed.empty() && deletions.remote.empty()) {
    con.out("没有检测到本地修改。\n");
    return {};
  }
  std::size_t added = 0;
  for (const auto& rel : changes.changed) {
    const bool isNew = !stored.contains(rel);
    if (isNew) ++added;
    con.out(std::string(isNew ? "  新增: " : "  修改: ") + rel + "\n");
  }
  for (const auto& rel : deletions.remote) con.out("  删除: " + rel + "\n");
  con.out("下次 push 将上传 " + std::to_string(changes.changed.size()) + " 个文件（新增 " +
          std::to_string(added) + " 个，修改 " + std::to_string(changes.changed.size() - added) +
          " 个），删除 " + std::to_string(deletions.remote.size()) + " 个文件。\n");
  return {};
}

}  // namespace quorvane::sync
