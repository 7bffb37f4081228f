#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/flush.hpp"
#include "support/fs.hpp"
#include "support/platform.hpp"

#if QUORVANE_LINUX_CALLS
#include <linux/magic.h>
#include <sys/utsname.h>
#include <sys/vfs.h>

#include <cstdio>
#define QUORVANE_HAVE_SYNCFS 1
#endif

namespace quorvane::support {

namespace {

Result<Fd> openDirectory(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return fail(Error::system("fsync", dir, EINVAL));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::system("fsync", dir, errno));
  return fd;
}

#ifdef QUORVANE_HAVE_SYNCFS
// Whether this kernel's syncfs returns the write errors it meets (5.8 and later); older ones
// return 0 whatever happened.
bool syncfsReportsErrors() {
  static const bool reports = [] {
    struct utsname u {};
    int major = 0, minor = 0;
    if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// Local disk file systems, on which one syncfs makes every file written before it durable.
bool isLocalDiskFileSystem(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}
#endif

}  // namespace

FlushMode flushModeFor(const std::string& dir) {
#ifdef QUORVANE_HAVE_SYNCFS
  struct statfs st {};
  if (!syncfsReportsErrors() || dir.find('\0') != std::string::npos ||
      ::statfs(dir.c_str(), &st) != 0 || !isLocalDiskFileSystem(static_cast<long>(st.f_type))) {
    return FlushMode::EachFile;
  }
  return FlushMode::FileSystem;
#else
  (void)dir;
  return FlushMode::EachFile;
#endif
}

Result<void> flushFileSystem(const std::string& dir) {
  TRY_ASSIGN(Fd fd, openDirectory(dir));
#ifdef QUORVANE_HAVE_SYNCFS
  if (::syncfs(fd.get()) != 0) return fail(Error::system("fsync", dir, errno));
  return {};
#else
  // No flush of a whole file system here: the caller flushes each file (FlushMode::EachFile).
  return fail(Error::system("fsync", dir, ENOTSUP));
#endif
}

Result<void> flushDirectory(const std::string& dir) {
  TRY_ASSIGN(Fd fd, openDirectory(dir));
  // Some file systems cannot flush a directory (EINVAL): their entries need no flush of it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(Error::system("fsync", dir, errno));
  return {};
}

}  // namespace quorvane::support
