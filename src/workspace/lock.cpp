#include "workspace/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "workspace/metadata.hpp"

namespace quorvane::workspace {

using support::Error;
using support::Result;

std::string workspaceLockPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "lock");
}

Result<WorkspaceLock> lockWorkspace(const std::string& root) {
  const std::string path = workspaceLockPath(root);
  // Never blocks on a fifo and never follows a link out of the workspace.
  support::Fd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) {
      auto meta = support::statKind(workspaceMetaDir(root), support::FollowLinks::No);
      if (meta && *meta == support::FileKind::Missing) return WorkspaceLock();
    }
    return support::fail(Error::system("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::fail(Error::system("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return support::fail("open " + path + ": Not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return support::fail(std::string(kWorkspaceBusyMessage) + root);
    return support::fail(Error::system("flock", path, errno));
  }
  return WorkspaceLock(std::move(fd));
}

}  // namespace quorvane::workspace
