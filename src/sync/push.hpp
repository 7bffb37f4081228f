#pragma once

#include <string>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

// The push command: uploads what changed since the stored snapshot, deletes what vanished.
support::Result<void> cmdPush(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info);

}  // namespace quorvane::sync
