#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

struct DiffOptions {
  // Paths or folders below the root to compare; empty: every synchronised file.
  std::vector<std::string> paths;
  // Only the paths, each after its kind: "M" differs, "A" only local, "D" only on the platform.
  bool nameOnly = false;
  // Colour the diff as git does on a terminal.
  bool color = false;
};

// The diff command: for each file that differs between the platform and the local copy,
// a unified diff from the platform's version ("platform/PATH") to the local one
// ("local/PATH"), in path order; binary files are named, not shown. The platform's files are
// fetched into memory; nothing is written and no lock is taken. Returns whether anything
// differs; fails when the snapshot, a listing or a fetch fails.
support::Result<bool> cmdDiff(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info,
                              const DiffOptions& options);

}  // namespace quorvane::sync
