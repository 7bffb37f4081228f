/*
 * Compares the workspace on disk with the stored sync state to work out what a push would upload
 * and delete. The state loads on a worker thread while the calling thread snapshots the tree in
 * the way the mode asks; both must be finished before the diff.
 */
#include "sync/push_plan.hpp"

#include <optional>
#include <utility>

#include "support/worker_pool.hpp"
#include "workspace/ignore.hpp"

namespace quorvane::sync {

using support::Result;

Result<PushPlan> planPush(support::Context& ctx, const std::string& root, PlanMode mode) {
  PushPlan plan;
  // The stored state is read on another thread while the tree is walked: neither needs the
  // other, and with nothing changed both are a good part of the time.
  std::optional<support::Result<workspace::FileState>> loaded;
  // Declared after `loaded`, so an early return through TRY destroys the pool before the optional
  // its task writes to.
  support::WorkerPool loader(1);
  loader.enqueue([&loaded, &root] { loaded.emplace(workspace::loadFileState(root)); });
  const auto matcher = workspace::loadIgnoreMatcher(root);
  if (mode == PlanMode::Push) {
    TRY(updateModelPythonFileLists(root, matcher));
    TRY_ASSIGN(plan.snapshot, workspace::snapshotWorkspace(root, matcher, ctx.clock,
                                                           workspace::StaleTempFiles::Remove));
  } else if (mode == PlanMode::Preview) {
    TRY_ASSIGN(plan.rewrites, planModelPythonFileLists(root, matcher));
    TRY_ASSIGN(auto disk, workspace::snapshotWorkspace(root, matcher, ctx.clock,
                                                       workspace::StaleTempFiles::Keep,
                                                       workspace::StatCacheWrite::Skip));
    if (plan.rewrites.empty()) {
      plan.snapshot = std::move(disk);
    } else {
      workspace::SnapshotBuilder b;
      for (const auto& [path, hash] : disk) b.add(path, hash);
      for (const auto& m : plan.rewrites) {
        // A rewritten file the snapshot left out stays out; adding it would plan an upload of a
        // path the push itself skips.
        if (disk.contains(m.rel)) b.add(m.rel, std::string_view(workspace::hashBytes(m.text)));
      }
      plan.snapshot = std::move(b).take();
    }
  } else {
    TRY_ASSIGN(plan.snapshot, workspace::snapshotWorkspace(root, matcher, ctx.clock,
                                                           workspace::StaleTempFiles::Remove));
  }

  loader.wait();
  // Otherwise `stored` stays empty: three files in the snapshot then give three uploads and no
  // deletions.
  if (loaded && *loaded) plan.stored = std::move(**loaded);
  plan.changes = workspace::diffFiles(plan.stored.Files, plan.snapshot);
  // The snapshot shows which vanished paths have a remote name that a current file now uses;
  // deleting those would remove that file's upload.
  plan.deletions = splitDeletions(plan.changes.deleted, plan.snapshot);
  return plan;
}

}  // namespace quorvane::sync
