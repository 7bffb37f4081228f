#pragma once

#include <optional>
#include <string>

#include "api/client.hpp"
#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "sync/remote_check.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

// Whether push looks at the platform before it changes anything there.
enum class RemoteCheck {
  // Stop when a file it would overwrite or delete changed on the platform since the last sync,
  // and ask before deletions past the limit; QUORVANE_PUSH_CHECK=off in the environment turns
  // both off.
  On,
  // Send what changed locally, whatever the platform holds (--force).
  Off,
};

struct PushOptions {
  RemoteCheck check = RemoteCheck::On;
  DeleteLimit limit;
};

// The push command: uploads what changed since the stored snapshot, deletes what vanished.
// Before anything is sent it refuses two local files that would be stored under one remote
// name, and, with the remote check on, stops at changes on the platform (kExitPushConflict) and
// at deletions past the limit (kExitDeleteLimit).
support::Result<void> cmdPush(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info,
                              const PushOptions& options = {});
// As above, sending through `client`, which the push makes when it is still empty and has
// something to send, so that a caller's later requests can share its connections.
support::Result<void> cmdPush(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info,
                              std::optional<api::ApiClient>& client,
                              const PushOptions& options = {});

// push --dry-run --check: what status shows, then the remote check of a push, which sends
// nothing. Fails as the push would, with its exit status, when the push would be refused.
support::Result<void> cmdPushCheck(support::Context& ctx, const std::string& root,
                                   const config::Config& cfg, const workspace::WorkspaceInfo& info,
                                   const DeleteLimit& limit);

}  // namespace quorvane::sync
