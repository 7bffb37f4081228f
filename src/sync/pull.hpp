#pragma once

#include <string>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

// The pull command: downloads every remote file, backing up differing local ones.
support::Result<void> cmdPull(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info);

}  // namespace quorvane::sync
