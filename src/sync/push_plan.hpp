#pragma once

#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"
#include "sync/layout.hpp"
#include "sync/package_lists.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

// How planPush looks at the workspace.
enum class PlanMode {
  // For the push itself: the package lists of the model files are brought up to date on disk
  // first, the temporary files a killed command left behind are removed, and the stat cache is
  // kept up to date.
  Push,
  // For a preview that writes nothing, not even the stat cache: the package list rewrites are
  // worked out, not made, and the snapshot takes the model files at the content they would get.
  Preview,
  // For a quick look at the files as they are by a command that holds the workspace (run): the
  // package lists are left alone; the temporary files a killed command left are removed.
  AsTheyAre,
};

// What a push would send, and what it starts from.
struct PushPlan {
  // The package list rewrites the push would make first (PlanMode::Preview only: a push has
  // made them before its snapshot, and AsTheyAre does not look for them).
  std::vector<ModelRewrite> rewrites;
  // The files as the push sends them.
  workspace::Snapshot snapshot;
  // The stored state; empty when it is missing or unreadable, since then nothing is known to
  // be on the platform yet.
  workspace::FileState stored;
  // From the stored files to the snapshot.
  workspace::FileChanges changes;
  // changes.deleted split into the remote files to delete and the paths only dropped.
  Deletions deletions;

  // Whether the push would send no request at all.
  bool sendsNothing() const { return changes.changed.empty() && deletions.remote.empty(); }
};

// Works out what a push of `root` would send. Fails with the error of the package list upkeep
// or of the snapshot; a stored state that cannot be read is no error.
support::Result<PushPlan> planPush(support::Context& ctx, const std::string& root, PlanMode mode);

}  // namespace quorvane::sync
