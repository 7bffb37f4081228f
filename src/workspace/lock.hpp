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

// The message of the error lockWorkspace returns when the metadata directory is a symbolic link
// or anything else but a directory.
inline constexpr std::string_view kMetaDirNotDirectoryMessage =
    "元数据目录不是普通目录 (可能是符号链接)，quorvane 不会写入其中: ";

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

// Takes the lock of `root` without waiting; once taken, the temporary files a killed command
// left in the metadata directory are removed (support::removeStaleTempFiles). A root without a
// metadata directory has nothing to guard: an empty lock is returned; so is one without a lock file
// when `missing` is Leave (a lock file is then never created). Fails with kWorkspaceBusyMessage
// followed by the root while another process holds it, with kMetaDirNotDirectoryMessage followed by
// the metadata directory's path when that is a link or not a directory, or with "open PATH: reason"
// / "flock PATH: reason"; a lock path that is not a regular file fails as "open PATH: Not a regular
// file".
support::Result<WorkspaceLock> lockWorkspace(
    const std::string& root, support::MissingLockFile missing = support::MissingLockFile::Create);

}  // namespace quorvane::workspace
