#pragma once

#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::sync {

// What the next push would do.
struct PendingChanges {
  std::vector<std::string> rewrites;  // model files whose "pythonPackageFiles" it rewrites
  std::vector<std::string> added;     // paths it uploads that the platform does not have yet
  std::vector<std::string> modified;  // paths it uploads again with other content
  std::vector<std::string> deleted;   // paths whose remote file it deletes

  // Whether the push would send anything.
  bool pending() const { return !added.empty() || !modified.empty() || !deleted.empty(); }
};

// Works out what the next push would do, without doing any of it: needs neither the network
// nor the configuration and writes no file of the user's. Fails with the error of the model
// walk or of the snapshot.
support::Result<PendingChanges> pendingChanges(support::Context& ctx, const std::string& root);

enum class StatusFormat {
  // Lines for people (Chinese, with a count line).
  Human,
  // One line per path, "CODE PATH", in a form that stays the same across versions: "P" a model
  // file whose package list is rewritten, "A" a new path to upload, "M" a changed path to
  // upload, "D" a path whose remote file is deleted. A path holding a control character, '"'
  // or '\' is written in double quotes with C escapes. Nothing at all when nothing is pending.
  Porcelain,
};

// The status command: prints what the next push would do. In the human form: the model files
// whose "pythonPackageFiles" the push would rewrite, the paths it would upload (new or
// changed) and those it would delete, then a count line, or "没有检测到本地修改。" when nothing
// would be sent. Returns whether anything is pending.
support::Result<bool> cmdStatus(support::Context& ctx, const std::string& root,
                                StatusFormat format = StatusFormat::Human);

// A path as the porcelain form writes it.
std::string porcelainPath(const std::string& path);

}  // namespace quorvane::sync
