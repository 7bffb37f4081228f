#pragma once

#include <optional>
#include <string>

#include "api/client.hpp"
#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

// The push command: uploads what changed since the stored snapshot, deletes what vanished.
support::Result<void> cmdPush(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info);
// As above, sending through `client`, which the push makes when it is still empty and has
// something to send, so that a caller's later requests can share its connections.
support::Result<void> cmdPush(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info,
                              std::optional<api::ApiClient>& client);

}  // namespace quorvane::sync
