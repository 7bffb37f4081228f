#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "sync/push_plan.hpp"

// What push checks on the platform before it changes anything there: that every remote file it
// is about to overwrite or delete still holds what the last sync left, and that it does not
// delete more than a person would expect. The platform offers neither conditional uploads nor
// hashes in its listings, so the check lists the categories and fetches the files it would
// touch (hashed as they arrive, never written). A colleague who pushes between this check and
// the uploads is not seen: the window is one push long.
namespace quorvane::sync {

// What happened on the platform to a path push would overwrite or delete.
enum class RemoteChange {
  Changed,  // its content differs from the last sync
  Added,    // it was new locally, and the platform has a different file under its name
  Deleted,  // push would upload a change of it, and the platform no longer has it
};

struct Conflict {
  std::string path;  // the local path, as push names it
  RemoteChange change;
};

// What the platform holds, as far as push needs it.
struct RemoteView {
  std::vector<Conflict> conflicts;  // in the order of the plan's uploads, then deletions
  // Per category (kCategories' order): the number of files the platform lists, and how many
  // remain after the push.
  std::vector<std::size_t> listed;
  std::vector<std::size_t> remaining;
};

// Lists the platform and fetches every remote file the push of `plan` would overwrite or
// delete, up to `transfers` at once. Fails when a listing or a fetch fails.
support::Result<RemoteView> checkRemote(support::Context& ctx, api::ApiClient& client,
                                        const PushPlan& plan, int transfers);

// The error push ends with when `conflicts` is not empty: every path with what happened to it,
// then how to go on; its exit status is kExitPushConflict.
support::Error conflictError(const std::vector<Conflict>& conflicts);

// How many deletions push may send without asking.
struct DeleteLimit {
  std::optional<std::size_t> maxDelete;  // --max-delete N; nullopt: the default rules
};

// Why the deletions of `plan` exceed the limit (a line of text), or nullopt when they do not.
// Without --max-delete: when they would empty a category that holds at least two files on the
// platform, or when they are more than ten and more than half of the synced files.
std::optional<std::string> deleteLimitReason(const PushPlan& plan, const RemoteView& remote,
                                             const DeleteLimit& limit);

// Asks on a terminal whether to go on with the deletions of `plan` ([y/N]; an interrupt or the
// end of input is no). Without a terminal, or when the answer is not yes, fails with the reason
// and how to go on, with the exit status kExitDeleteLimit.
support::Result<void> confirmDeletions(support::Context& ctx, const PushPlan& plan,
                                       const std::string& reason);

}  // namespace quorvane::sync
