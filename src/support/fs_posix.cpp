// The file layer's system calls on POSIX systems; the system-independent part is fs.cpp.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <utility>

#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/fs_detail.hpp"
#include "support/platform.hpp"

namespace quorvane::support {

using detail::holdsNul;

namespace {

FileKind kindOfMode(mode_t m) {
  if (S_ISDIR(m)) return FileKind::Directory;
  if (S_ISREG(m)) return FileKind::Regular;
  if (S_ISLNK(m)) return FileKind::Symlink;
  return FileKind::Other;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileVersion versionOf(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& changed = st.st_ctimespec;
  const struct timespec& modified = st.st_mtimespec;
#else
  const struct timespec& changed = st.st_ctim;
  const struct timespec& modified = st.st_mtim;
#endif
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), nanoseconds(changed),
                     nanoseconds(modified)};
}

}  // namespace

// The open never blocks; only the open had to be kept from blocking.
Result<Fd> detail::openRegular(const std::string& path, FollowLinks follow, FileVersion* version,
                               bool directoryFailsAtRead) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  const int noFollow = follow == FollowLinks::No ? O_NOFOLLOW : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow));
  if (!fd.valid()) return fail(Error::system("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system("stat", path, errno));
  if (directoryFailsAtRead && S_ISDIR(st.st_mode)) {
    return fail(Error::system("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": Not a regular file");
  // Only the open had to be kept from blocking; reads of a regular file go on as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (version != nullptr) *version = versionOf(st);
  return fd;
}

Result<FileVersion> fileVersionAt(const std::string& path, FollowLinks follow) {
  const char* op = follow == FollowLinks::Yes ? "stat" : "lstat";
  if (holdsNul(path)) return fail(Error::system(op, path, EINVAL));
  struct stat st {};
  const int rc =
      follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(Error::system(op, path, errno));
  return versionOf(st);
}

Result<FileVersion> fileVersionOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::system("stat", path, errno));
  return versionOf(st);
}

Result<std::size_t> readSome(int fd, const std::string& path, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::system("read", path, errno));
  }
}

Result<void> rewindFile(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::system("seek", path, errno));
  return {};
}

Result<std::size_t> readAt(int fd, const std::string& path, std::span<char> buf,
                           std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::system("read", path, errno));
  }
}

Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::system("open", path, errno));
  return detail::readRest(fd, path);
}

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(Error::system("open", path, errno));
  return writeAll(fd.get(), path, data);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return fail(Error::system("mkdir", path, EINVAL));
  // Climb to the nearest existing ancestor, then create the missing ones top down: a loop
  // rather than recursion, so a path of any depth cannot exhaust the stack.
  std::vector<std::string> missing;
  std::string cur = path;
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(Error::system("mkdir", cur, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(Error::system("mkdir", cur, errno));
    missing.push_back(cur);
    std::string parent = dirName(cur);
    if (parent == cur || parent == "." || parent == "/") break;
    cur = std::move(parent);
  }
  for (const std::string& dir : std::views::reverse(missing)) {
    if (::mkdir(dir.c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(Error::system("mkdir", dir, err));
    }
  }
  return {};
}

Result<void> makeDir(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return fail(Error::system("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), mode) != 0) return fail(Error::system("mkdir", path, errno));
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("remove", path, EINVAL));
  if (::unlink(path.c_str()) != 0) return fail(Error::system("remove", path, errno));
  return {};
}

Result<AtomicFile> AtomicFile::create(std::string target, mode_t mode, std::string dir,
                                      LinkAtTarget links, ReplacedMode replaced) {
  if (holdsNul(target)) return fail(Error::system("open", target, EINVAL));
  const bool replaceLink = links == LinkAtTarget::Replace;
  if (dir.empty() && !replaceLink) {
    // Replacing a link would turn it into a plain file; write where it points instead.
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (char* real = ::realpath(target.c_str(), nullptr)) {
        target = real;
        std::free(real);
      }
    }
  }
  if (dir.empty()) dir = dirName(target);
  // A directory in the way, or a name longer than a directory entry can hold, fails as
  // opening the target for writing would, before any data is written. A link that is to be
  // replaced lends nothing of the file it names, not even its permission bits.
  struct stat st {};
  const bool exists =
      (replaceLink ? ::lstat(target.c_str(), &st) : ::stat(target.c_str(), &st)) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(Error::system("open", target, EISDIR));
  if (baseName(target).size() > NAME_MAX) return fail(Error::system("open", target, ENAMETOOLONG));
  TRY_ASSIGN(AtomicFile file, createIn(dir, std::move(target), mode));
  const bool reset = replaced == ReplacedMode::Reset;
  if (reset || (exists && S_ISREG(st.st_mode))) {
    // Reset: exactly `mode`, whatever the umask took away or the replaced file had.
    if (::fchmod(file.fd(), reset ? mode : st.st_mode & 07777) != 0) {
      return fail(file.drop(Error::system("chmod", file.tempPath_, errno)));
    }
  }
  return file;
}

Result<AtomicFile> AtomicFile::createIn(const std::string& dir, std::string target, mode_t mode) {
  if (holdsNul(target) || holdsNul(dir)) return fail(Error::system("open", target, EINVAL));
  // A name taken by another temporary file (a chance of one in 2^64) is drawn again.
  for (int tries = 0;; ++tries) {
    TRY_ASSIGN(std::string suffix, randomHex(8));
    std::string tempPath = joinPath(dir, std::string(kTempPrefix) + suffix);
    Fd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) return AtomicFile(std::move(target), std::move(tempPath), std::move(fd));
    if (errno != EEXIST || tries >= 10) return fail(Error::system("open", target, errno));
  }
}

Result<void> AtomicFile::rewind() {
  if (!fd_.valid()) return fail(Error::system("write", target_, EBADF));
  flushed_ = false;
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return fail(drop(Error::system("write", target_, errno)));
  }
  return {};
}

Result<void> AtomicFile::flush() {
  if (flushed_) return {};
  if (tempPath_.empty()) return fail(Error::system("fsync", target_, EBADF));
  // A file already closed (a placement that found its place taken) is opened again.
  Fd reopened;
  if (!fd_.valid()) reopened = Fd(::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = fd_.valid() ? fd_.get() : reopened.get();
  if (fd < 0 || ::fsync(fd) != 0) return fail(drop(Error::system("fsync", target_, errno)));
  flushed_ = true;
  return {};
}

Result<void> AtomicFile::close() {
  if (tempPath_.empty()) return fail(Error::system("write", target_, EBADF));
  if (!fd_.valid()) return {};
  if (::close(fd_.release()) != 0) return fail(drop(Error::system("close", target_, errno)));
  return {};
}

namespace {

// A directory in the target's place, or a name too long for a directory entry, fails as
// writing the file there would.
Error placeError(const std::string& target, int err) {
  const bool asOpen = err == EISDIR || err == ENAMETOOLONG;
  return Error::system(asOpen ? "open" : "rename", target, err);
}

}  // namespace

Result<void> AtomicFile::place(const FileVersion* expected) {
  TRY(close());
  if (expected != nullptr) {
    // Checked as late as can be: a save that lands between this look and the rename is the
    // one the rename can still replace.
    struct stat now {};
    if (::lstat(target_.c_str(), &now) != 0 || versionOf(now) != *expected) {
      return fail(drop(Error("rename " + target_ + ": " + std::string(kChangedMeanwhile))));
    }
  }
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    return fail(drop(placeError(target_, errno)));
  }
  tempPath_.clear();
  return {};
}

Result<bool> AtomicFile::placeIfFree() {
  TRY(close());
  const int err = renameNoReplaceErrno(tempPath_, target_);
  if (err == EEXIST) return false;
  if (err != 0) return fail(drop(placeError(target_, err)));
  tempPath_.clear();
  return true;
}

void AtomicFile::discard() {
  fd_.reset();
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

namespace {

// Where the file system cannot rename without replacing: a new hard link never replaces
// either. Directories cannot be linked; one is renamed only while nothing is at `to` (a
// directory made there between the look and the rename, if empty, is replaced).
int linkAndUnlink(const std::string& from, const std::string& to, int firstError) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return firstError != 0 ? firstError : errno;
  if (S_ISDIR(st.st_mode)) {
    if (firstError != 0) return firstError;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  // linkat without flags never follows a link at `from`: the link itself moves.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlinkErr = errno;
    ::unlink(to.c_str());
    return unlinkErr;
  }
  return 0;
}

}  // namespace

int renameNoReplaceErrno(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
#if QUORVANE_LINUX_CALLS
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: directories keep the first error.
  return linkAndUnlink(from, to, err);
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  const int err = errno;
  if (err != ENOTSUP) return err;
  return linkAndUnlink(from, to, err);
#else
  return linkAndUnlink(from, to, 0);
#endif
}

Result<void> removeAll(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("remove", path, EINVAL));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error::system("remove", path, ec.value()));
  return {};
}

Result<FileKind> statKind(const std::string& path, FollowLinks follow) {
  if (holdsNul(path)) {
    return fail(Error::system(follow == FollowLinks::Yes ? "stat" : "lstat", path, EINVAL));
  }
  struct stat st {};
  int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT) return FileKind::Missing;
    return fail(Error::system(follow == FollowLinks::Yes ? "stat" : "lstat", path, errno));
  }
  return kindOfMode(st.st_mode);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::system("open", path, errno));
  DIR* dir = ::fdopendir(fd);  // owns fd from here on; closedir() closes it
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(Error::system("open", path, err));
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    FileKind kind;
#if QUORVANE_LINUX_CALLS
    const auto type = d->d_type;
#else
    // The entry's type is not part of POSIX's directory entry: its status tells.
    const auto type = DT_UNKNOWN;
#endif
    switch (type) {
      case DT_DIR:
        kind = FileKind::Directory;
        break;
      case DT_REG:
        kind = FileKind::Regular;
        break;
      case DT_LNK:
        kind = FileKind::Symlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          ::closedir(dir);
          return fail(Error::system("lstat", joinPath(path, name), err));
        }
        kind = kindOfMode(st.st_mode);
        break;
      }
      default:
        kind = FileKind::Other;
    }
    entries.push_back(DirEntry{std::string(name), kind});
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::system("readdirent", path, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

OpenDir OpenDir::open(const std::string& path) {
  if (holdsNul(path)) return {};
  return OpenDir(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

OpenDir OpenDir::openBelow(const std::string& rel) const {
  if (!valid() || holdsNul(rel)) return {};
  return OpenDir(Fd(::openat(fd_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::optional<FileVersion> OpenDir::regularFileAt(const std::string& rel) const {
  if (!valid() || holdsNul(rel)) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return versionOf(st);
}

Result<LockOutcome> tryLockFile(const std::string& path, Fd& held) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
               kPrivateFileMode));
  if (!fd.valid()) {
    if (errno == ENOENT) return LockOutcome::NoDirectory;
    return fail(Error::system("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": Not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockOutcome::Busy;
    return fail(Error::system("flock", path, errno));
  }
  held = std::move(fd);
  return LockOutcome::Locked;
}

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(Error::system("getwd", "", errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace quorvane::support
