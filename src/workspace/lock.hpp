#pragma once

#include <string>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace quorvane::workspace {

// The lock file of a workspace root (.quorvane/lock).
std::string workspaceLockPath(const std::string& root);

// The message of the error lockWorkspace returns while another command holds the workspace.
inline constexpr std::string_view kWorkspaceBusyMessage =
    "另一个 quorvane 命令正在使用此 Workspace，请等待它结束后再试: ";

// An exclusive hold on a workspace: one command at a time changes its files. The kernel
// releases it when the descriptor is closed, also when the process dies.
class WorkspaceLock {
 public:
  WorkspaceLock() = default;
  explicit WorkspaceLock(support::Fd fd) : fd_(std::move(fd)) {}
  // Whether a lock is held (false for a root without a metadata directory).
  bool held() const { return fd_.valid(); }

 private:
  support::Fd fd_;
};

// Takes the lock of `root` without waiting. A root without a metadata directory has nothing to
// guard: an empty lock is returned. Fails with kWorkspaceBusyMessage followed by the root
// while another process holds it, or with "open PATH: reason" / "flock PATH: reason"; a lock
// path that is not a regular file fails as "open PATH: Not a regular file".
support::Result<WorkspaceLock> lockWorkspace(const std::string& root);

}  // namespace quorvane::workspace
