#include "workspace/lock.hpp"

#include <cerrno>

#include "workspace/metadata.hpp"

namespace quorvane::workspace {

using support::Error;
using support::Result;

std::string workspaceLockPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "lock");
}

Result<WorkspaceLock> lockWorkspace(const std::string& root, support::MissingLockFile missing) {
  const std::string path = workspaceLockPath(root);
  // Everything a command that holds the lock writes goes to the metadata directory; one that is
  // a link (or no directory at all) would take those writes somewhere else.
  TRY_ASSIGN(const auto meta, support::statKind(workspaceMetaDir(root), support::FollowLinks::No));
  if (meta != support::FileKind::Directory && meta != support::FileKind::Missing) {
    return support::fail(std::string(kMetaDirNotDirectoryMessage) + workspaceMetaDir(root));
  }
  // Never blocks on a fifo and never follows a link out of the workspace.
  support::Fd fd;
  TRY_ASSIGN(const auto outcome, support::tryLockFile(path, fd, missing));
  switch (outcome) {
    case support::LockOutcome::Locked:
      // The holder is the only writer now: temporary files in the metadata directory are what
      // a killed (or twice interrupted) command left.
      support::removeStaleTempFiles(workspaceMetaDir(root));
      return WorkspaceLock(std::move(fd));
    case support::LockOutcome::Busy:
      return support::fail(std::string(kWorkspaceBusyMessage) + root);
    case support::LockOutcome::NoFile:
      return WorkspaceLock();
    case support::LockOutcome::NoDirectory:
      break;
  }
  if (meta == support::FileKind::Missing) return WorkspaceLock();
  return support::fail(Error::system("open", path, ENOENT));
}

}  // namespace quorvane::workspace
