#include <cerrno>

#include "support/flush.hpp"
#include "support/fs.hpp"
#include "support/fs_detail.hpp"

namespace quorvane::support {

// Flushing a whole volume needs an administrator: every file is flushed on its own.
FlushMode flushModeFor(const std::string& /*dir*/) { return FlushMode::EachFile; }

// Not reached: flushModeFor never chooses FlushMode::FileSystem here, and nothing else asks for
// it. Should it be asked for, it fails rather than claim a flush that did not happen.
Result<void> flushFileSystem(const std::string& dir) {
  return fail(Error::system("fsync", dir, ENOTSUP));
}

// Windows has no flush of a directory's entries that an ordinary program can rely on:
// FlushFileBuffers documents files only, wants a handle opened for writing, and FAT and network
// shares refuse one on a directory. NTFS journals directory changes itself, the renames of fs
// ask for write-through, and the files' own data is flushed before they are renamed, which is
// what programs on Windows do (SQLite flushes no directory there either). So this only checks
// that `dir` is a directory, as the POSIX side fails when it cannot open one.
Result<void> flushDirectory(const std::string& dir) {
  if (detail::holdsNul(dir)) return fail(Error::system("fsync", dir, EINVAL));
  TRY_ASSIGN(const FileKind kind, statKind(dir, FollowLinks::Yes));
  if (kind == FileKind::Missing) return fail(Error::system("fsync", dir, ENOENT));
  if (kind != FileKind::Directory) return fail(Error::system("fsync", dir, ENOTDIR));
  return {};
}

}  // namespace quorvane::support
