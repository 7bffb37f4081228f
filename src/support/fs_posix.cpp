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
#include <utility>

#include "support/fs.hpp"
#include "support/fs_detail.hpp"
#include "support/platform.hpp"

namespace quorvane::support {

using detail::holdsNul;

namespace {

// A link is reported as Symlink only when the mode comes from a call that does not follow links.
// Fifos, sockets and devices become Other. Missing is never given here: callers that tell it apart
// do so by ENOENT.
FileKind kindOfMode(mode_t m) {
  if (S_ISDIR(m)) return FileKind::Directory;
  if (S_ISREG(m)) return FileKind::Regular;
  if (S_ISLNK(m)) return FileKind::Symlink;
  return FileKind::Other;
}

}  // namespace

void Fd::reset() {
  // The member becomes -1 before the close runs, so a second reset does nothing. Otherwise it
  // could close a number the system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  // The seconds are widened before the multiplication, so a narrow time_t cannot overflow in it.
  // For example, 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Device and inode tell which file it is; size and the two times tell whether it changed. The
// change time also moves on a chmod, so new permission bits alone make a different version.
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
  // O_NOFOLLOW refuses a link only as the last element of the path; links among the directories
  // before it are still followed.
  const int noFollow = follow == FollowLinks::No ? O_NOFOLLOW : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow));
  if (!fd.valid()) return fail(Error::system("open", path, errno));
  struct stat st {};
  // The status is taken from the descriptor, not from the path, so the kind check, the version and
  // later reads all concern the same file even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system("stat", path, errno));
  // A directory can be opened for reading, so it does get this far. This test has to come before
  // the one for regular files, which would give the other message.
  if (directoryFailsAtRead && S_ISDIR(st.st_mode)) {
    return fail(Error::system("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": Not a regular file");
  // Only the open had to be kept from blocking; reads of a regular file go on as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // A failed F_GETFL gives -1, which must not be written back as flags.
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

// Looks at the open file itself, so the answer holds even when `path` now names another file;
// `path` serves only the error message.
Result<FileVersion> fileVersionOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::system("stat", path, errno));
  return versionOf(st);
}

// One successful read, which may fill less than `buf`; 0 means the end of the file, or an empty
// `buf`. Only an interruption by a signal is tried again.
Result<std::size_t> readSome(int fd, const std::string& path, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::system("read", path, errno));
  }
}

// The offset belongs to the open file, so descriptors duplicated from `fd` are moved back too.
// Something without an offset, such as a pipe, fails here.
Result<void> rewindFile(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::system("seek", path, errno));
  return {};
}

// pread takes its own offset and leaves the descriptor's where it was, so these reads do not
// disturb a sequence of readSome calls on the same file.
Result<std::size_t> readAt(int fd, const std::string& path, std::span<char> buf,
                           std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::system("read", path, errno));
  }
}

// A write may take only part of the data: of 10 bytes it may accept 4, and the next round then
// offers the remaining 6. On failure, the bytes already accepted stay in the file. Empty data
// makes no system call.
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

// Unlike openRegular, this open may block and checks no kind: a fifo waits here for a writer.
Result<std::string> readFile(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::system("open", path, errno));
  return detail::readRest(fd, path);
}

// The open already empties an existing file, so a write that fails later leaves it empty or partly
// written. `mode`, less the umask, counts only when the file is created; an existing one keeps its
// bits.
Result<void> writeFile(const std::string& path, std::string_view data, FileMode mode) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return fail(Error::system("open", path, errno));
  return writeAll(fd.get(), path, data);
}

Result<FileKind> detail::kindBeforeMkdir(const std::string& path) {
  struct stat st {};
  // Links are followed, so a link to a directory counts as Directory, while one that leads nowhere
  // gives ENOENT and counts as Missing.
  if (::stat(path.c_str(), &st) == 0) return kindOfMode(st.st_mode);
  if (errno != ENOENT) return fail(Error::system("mkdir", path, errno));
  return FileKind::Missing;
}

bool detail::directoryAt(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link at `path`, so a link to a directory gives false here, although
  // kindBeforeMkdir takes it for a directory.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory, whose parent must exist. A name already taken is a failure, even when a
// directory holds it.
Result<void> makeDir(const std::string& path, FileMode mode) {
  if (holdsNul(path)) return fail(Error::system("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fail(Error::system("mkdir", path, errno));
  }
  return {};
}

// A link is removed itself, not the file it leads to. A missing file is a failure here, whereas
// removeAll accepts one.
Result<void> removeFile(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("remove", path, EINVAL));
  if (::unlink(path.c_str()) != 0) return fail(Error::system("remove", path, errno));
  return {};
}

std::optional<std::string> detail::fileLinkedAt(const std::string& path) {
  struct stat st {};
  // The link check comes first because realpath would also give a full path for an ordinary file,
  // where nothing is to be returned.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // With a null buffer realpath allocates the result, which has to be freed after the copy. It
  // fails for a link that leads nowhere.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

std::optional<detail::EntryLook> detail::lookAtEntry(const std::string& path, FollowLinks follow) {
  struct stat st {};
  if ((follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::nullopt;
  }
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type: a regular file's 0100644 becomes 0644.
  return EntryLook{kindOfMode(st.st_mode), static_cast<FileMode>(st.st_mode & 07777)};
}

// The limit counts bytes, not characters. Where NAME_MAX is 255, a name of 255 bytes still fits
// and one of 256 does not.
bool detail::nameTooLong(std::string_view name) { return name.size() > NAME_MAX; }

Result<void> detail::setFileMode(const Fd& fd, const std::string& tempPath, FileMode mode) {
  // fchmod ignores the umask, which the mode given at creation does not: under umask 022 a file
  // created with 0664 has 0644, and this call makes it 0664.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return fail(Error::system("chmod", tempPath, errno));
  }
  return {};
}

Result<std::optional<Fd>> detail::createNewFile(const std::string& path, const std::string& target,
                                                FileMode mode) {
  // O_EXCL makes the check for the name and the creation one step, so two processes cannot both
  // get the file. It also counts a link at `path` as taken, wherever it leads.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.valid()) return fd;
  if (errno == EEXIST) return std::nullopt;
  return fail(Error::system("open", target, errno));
}

Result<AtomicFile> AtomicFile::createIn(const OpenDir& dir, std::string target, FileMode mode) {
  if (holdsNul(target)) return fail(Error::system("open", target, EINVAL));
  if (!dir.valid()) return fail(Error::system("open", target, EBADF));
  // The file gets a descriptor of its own for the directory, so creating, placing and removing the
  // temporary file work on that directory even after `dir` is closed or the directory is renamed.
  Fd held(::fcntl(dir.fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return fail(Error::system("open", target, errno));
  TRY_ASSIGN(auto made, detail::createTempNamed(
                            target, [&](const std::string& name) -> Result<std::optional<Fd>> {
                              Fd fd(::openat(held.get(), name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             static_cast<mode_t>(mode)));
                              if (fd.valid()) return fd;
                              if (errno == EEXIST) return std::nullopt;
                              return fail(Error::system("open", target, errno));
                            }));
  AtomicFile file(std::move(target), joinPath(dir.path_, made.first), std::move(made.second));
  // Moved only now, because the creation above still used `held`. Once `dir_` is set, later steps
  // use just the last element of `tempPath_`, relative to this directory.
  file.dir_ = std::move(held);
  return file;
}

// Empties the temporary file so that its content can be written anew. An earlier flush no longer
// counts, so the next one syncs again.
Result<void> AtomicFile::rewind() {
  if (!fd_.valid()) return fail(Error::system("write", target_, EBADF));
  flushed_ = false;
  // Both calls are needed: after 100 bytes, truncating alone would leave the offset at 100, and
  // the next write would put 100 zero bytes in front of its data.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return fail(drop(Error::system("write", target_, errno)));
  }
  return {};
}

Result<void> AtomicFile::flush() {
  // Set by an earlier successful flush, so a repeated call costs nothing and succeeds even after
  // the file has been placed.
  if (flushed_) return {};
  if (tempPath_.empty()) return fail(Error::system("fsync", target_, EBADF));
  // A file already closed (a placement that found its place taken) is opened again.
  Fd reopened;
  if (!fd_.valid()) {
    reopened = Fd(dir_.valid() ? ::openat(dir_.get(), baseName(tempPath_).c_str(),
                                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                               : ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
  }
  const int fd = fd_.valid() ? fd_.get() : reopened.get();
  // When opening again failed, `fd` is negative and fsync is not called, so errno still holds the
  // reason for the failed open.
  if (fd < 0 || ::fsync(fd) != 0) return fail(drop(Error::system("fsync", target_, errno)));
  flushed_ = true;
  return {};
}

// Closing twice succeeds, which lets a placement be tried again under another name. An empty
// `tempPath_` means the file was placed or discarded, and that fails.
Result<void> AtomicFile::close() {
  if (tempPath_.empty()) return fail(Error::system("write", target_, EBADF));
  if (!fd_.valid()) return {};
  // The descriptor is given up before the close, so it is not closed again when the close fails. A
  // close can report a write that failed late, and the placement must then not go on.
  if (::close(fd_.release()) != 0) return fail(drop(Error::system("close", target_, errno)));
  return {};
}

// Moves the temporary file over `target_` in one step, so a reader sees either the old file or the
// new one. With `expected`, the target must still have that version.
Result<void> AtomicFile::place(const FileVersion* expected) {
  TRY(close());
  if (expected != nullptr) {
    // Checked as late as can be: a save that lands between this look and the rename is the
    // one the rename can still replace.
    struct stat now {};
    // A target that has vanished counts as changed. As a link is not followed, a link put in the
    // file's place has a version of its own and counts as changed too.
    if (::lstat(target_.c_str(), &now) != 0 || versionOf(now) != *expected) {
      return fail(drop(Error("rename " + target_ + ": " + std::string(kChangedMeanwhile))));
    }
  }
  const std::string from = dir_.valid() ? baseName(tempPath_) : tempPath_;
  if (::renameat(dir_.valid() ? dir_.get() : AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str()) !=
      0) {
    return fail(drop(detail::placeError(target_, errno)));
  }
  // The empty path marks the file as placed: discard() then has no name to remove, and a further
  // placement fails in close().
  tempPath_.clear();
  return {};
}

// Like place, but `name` is looked up from the open directory `dir`, so renaming that directory
// does not redirect it. Errors still speak of `target_`.
Result<void> AtomicFile::placeIn(const OpenDir& dir, const std::string& name) {
  TRY(close());
  if (!dir.valid() || holdsNul(name)) return fail(drop(detail::placeError(target_, EBADF)));
  const std::string from = dir_.valid() ? baseName(tempPath_) : tempPath_;
  if (::renameat(dir_.valid() ? dir_.get() : AT_FDCWD, from.c_str(), dir.fd_.get(), name.c_str()) !=
      0) {
    return fail(drop(detail::placeError(target_, errno)));
  }
  tempPath_.clear();
  return {};
}

namespace {
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);
}  // namespace

int detail::renameTempNoReplace(const Fd& tempDir, const std::string& tempPath,
                                const std::string& target) {
  const std::string from = tempDir.valid() ? baseName(tempPath) : tempPath;
  return renameNoReplaceAt(tempDir.valid() ? tempDir.get() : AT_FDCWD, from, AT_FDCWD, target);
}

// Gives false when the name is taken and keeps the temporary file, so the caller can try another
// name. Its descriptor is closed by then, which is why flush() can open the file again. Other
// failures end in drop.
Result<bool> AtomicFile::placeIfFreeIn(const OpenDir& dir, const std::string& name) {
  TRY(close());
  if (!dir.valid() || holdsNul(name)) return fail(drop(detail::placeError(target_, EBADF)));
  const std::string from = dir_.valid() ? baseName(tempPath_) : tempPath_;
  const int err =
      renameNoReplaceAt(dir_.valid() ? dir_.get() : AT_FDCWD, from, dir.fd_.get(), name);
  if (err == EEXIST) return false;
  if (err != 0) return fail(drop(detail::placeError(target_, err)));
  tempPath_.clear();
  return true;
}

// A failed removal goes unreported. The path is cleared either way, so a second call, or one after
// a placement, removes nothing.
void AtomicFile::discard() {
  fd_.reset();
  if (!tempPath_.empty()) {
    if (dir_.valid()) {
      ::unlinkat(dir_.get(), baseName(tempPath_).c_str(), 0);
    } else {
      ::unlink(tempPath_.c_str());
    }
    tempPath_.clear();
  }
}

namespace {

// Where the file system cannot rename without replacing: a new hard link never replaces
// either. Directories cannot be linked; one is renamed only while nothing is at `to` (a
// directory made there between the look and the rename, if empty, is replaced). Paths are
// relative to their directories (AT_FDCWD: the working directory).
int linkAndUnlink(int fromDir, const std::string& from, int toDir, const std::string& to,
                  int firstError) {
  struct stat st {};
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // `firstError` is why the system's own rename without replacing was refused, or 0 where there
    // is none to try. It takes precedence over what this look finds.
    return firstError != 0 ? firstError : errno;
  }
  if (S_ISDIR(st.st_mode)) {
    // With an earlier error, a directory is not moved at all: the look and rename below cannot
    // guarantee that nothing is replaced.
    if (firstError != 0) return firstError;
    // A look that succeeds means the name is taken, by whatever kind of entry. Only ENOENT lets
    // the rename go ahead.
    if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
  }
  // linkat without flags never follows a link at `from`: the link itself moves.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return errno;
  // For a moment the file has both names. If the old one cannot be removed, the new one is taken
  // back so that the move did not happen. The reason is saved first, since the second unlinkat may
  // change errno.
  if (::unlinkat(fromDir, from.c_str(), 0) != 0) {
    const int unlinkErr = errno;
    ::unlinkat(toDir, to.c_str(), 0);
    return unlinkErr;
  }
  return 0;
}

int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  // Both names are checked here, so the callers that pass their names straight on get EINVAL for a
  // NUL byte.
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
#if QUORVANE_LINUX_CALLS
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL can mean a file system that does not know the flag, ENOSYS a kernel without the call.
  // Others, such as EEXIST for a taken name, are final answers.
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: directories keep the first error.
  return linkAndUnlink(fromDir, from, toDir, to, err);
#elif defined(__APPLE__)
  if (::renameatx_np(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCL) == 0) return 0;
  const int err = errno;
  if (err != ENOTSUP) return err;
  return linkAndUnlink(fromDir, from, toDir, to, err);
#else
  return linkAndUnlink(fromDir, from, toDir, to, 0);
#endif
}

}  // namespace

int renameNoReplaceErrno(const std::string& from, const std::string& to) {
  return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

// The names in the directory open as `fd` (read through a descriptor of its own).
Result<std::vector<std::string>> namesIn(int fd, const std::string& path) {
  // closedir() closes the descriptor it was given, and the caller still needs `fd` to work in the
  // directory. Both share one read position, so a second listing through the same `fd` would not
  // start at the beginning.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(Error::system("open", path, errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return fail(Error::system("open", path, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
  // zeroed before each call and saved before closedir can change it.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name(d->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::system("readdirent", path, err));
  return names;
}

}  // namespace

// Removes `path` and all below it; a link is removed, not followed. Entries that vanish meanwhile
// count as removed, so a missing `path` succeeds. The first other failure stops the work, with
// what was removed until then gone.
Result<void> removeAll(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("remove", path, EINVAL));
  struct stat top {};
  if (::lstat(path.c_str(), &top) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::system("remove", path, errno));
  }
  if (!S_ISDIR(top.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::system("remove", path, errno));
    }
    return {};
  }
  // Depth first, without recursion, each directory opened from its parent without following a
  // link: a directory on another device is a mount point, whose file system is not this tree's.
  struct Level {
    Fd fd;
    std::string path;
    std::vector<std::string> names;
    // Index of the next name to handle. While a subdirectory is being emptied above this level on
    // the stack, its name is at `next - 1`.
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](int parent, const std::string& name,
                   const std::string& dirPath) -> Result<void> {
    // If the directory was swapped for a link since it was looked at, O_NOFOLLOW makes this open
    // fail instead of leading out of the tree.
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::system("remove", dirPath, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::system("remove", dirPath, errno));
    if (st.st_dev != top.st_dev) return fail(Error::system("remove", dirPath, EXDEV));
    TRY_ASSIGN(auto names, namesIn(fd.get(), dirPath));
    stack.push_back(Level{std::move(fd), dirPath, std::move(names), 0});
    return {};
  };
  TRY(enter(AT_FDCWD, path, path));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      // The path is moved out before pop_back, which destroys the level that `level` refers to.
      const std::string done = std::move(level.path);
      stack.pop_back();
      const int parent = stack.empty() ? AT_FDCWD : stack.back().fd.get();
      // The parent's index has already moved past this directory. With a/b being removed, once b
      // is empty the level of a has next = 1 if b was its first name, so names[0] gives "b".
      const std::string name = stack.empty() ? path : stack.back().names[stack.back().next - 1];
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(Error::system("remove", done, errno));
      }
      continue;
    }
    const std::string& name = level.names[level.next++];
    const std::string child = joinPath(level.path, name);
    struct stat st {};
    if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::system("remove", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // Entering pushes a level, which may move the whole stack in memory, so `level` and `name`
      // must not be used afterwards. The next round takes the top level afresh.
      TRY(enter(level.fd.get(), name, child));
      continue;
    }
    if (::unlinkat(level.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(Error::system("remove", child, errno));
    }
  }
  return {};
}

Result<FileKind> statKind(const std::string& path, FollowLinks follow) {
  if (holdsNul(path)) {
    return fail(Error::system(follow == FollowLinks::Yes ? "stat" : "lstat", path, EINVAL));
  }
  struct stat st {};
  int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // Only ENOENT means Missing; a file where a directory was expected in the path is a failure. A
    // link that leads nowhere is Missing when followed and Symlink when not.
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
      // Some file systems do not fill in the type, so the entry is looked at one by one. Links are
      // not followed, to agree with DT_LNK, and a failed look fails the whole listing.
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
    entries.push_back(DirEntry{std::string(name), kind, std::nullopt});
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::system("readdirent", path, err));
  // readdir promises no order. Sorting by bytes makes the result repeatable, with "B" before "a".
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// A failure gives an OpenDir that is not valid instead of an error, so callers have to ask
// valid().
OpenDir OpenDir::open(const std::string& path) {
  if (holdsNul(path)) return {};
  return OpenDir(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Opens `rel` one element at a time, each from the directory before it and without following a
// link, so no link below `root` can lead elsewhere. `root` itself may be reached through links.
Result<OpenDir> OpenDir::openInside(const std::string& root, std::string_view rel,
                                    MissingDirs missing) {
  const std::string full = joinPath(root, rel);
  if (holdsNul(root) || holdsNul(rel)) return fail(Error::system("mkdir", full, EINVAL));
  // Nothing deeper than a path may be is made: the walks and every path-based step after
  // this could not reach it.
  if (missing == MissingDirs::Make && full.size() >= PATH_MAX) {
    // PATH_MAX counts the terminating NUL, so a path of exactly that many bytes is already too
    // long. Checking before the walk means no directories are left behind for it.
    return fail(Error::system("mkdir", full, ENAMETOOLONG));
  }
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::system("open", root, errno));
  std::string path = cleanPath(root);
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string element(rel.substr(start, end - start));
    start = end + 1;
    // Doubled slashes and "." are skipped: "a//b" gives "a", then an empty element from index 2 to
    // 2, then "b".
    if (element.empty() || element == ".") continue;
    std::string next = joinPath(path, element);
    if (element == "..") return fail(Error::system("mkdir", next, EINVAL));
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd below(::openat(fd.get(), element.c_str(), kFlags));
    int err = below.valid() ? 0 : errno;
    if (err == ENOENT && missing == MissingDirs::Make) {
      // EEXIST is accepted because another process may have made the directory just now. The open
      // that follows still refuses it if it is a link or no directory.
      if (::mkdirat(fd.get(), element.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return fail(Error::system("mkdir", next, errno));
      }
      below = Fd(::openat(fd.get(), element.c_str(), kFlags));
      err = below.valid() ? 0 : errno;
    }
    if (err != 0) {
      // Nearest stops at the last directory that opened, whatever the reason for the failure, and
      // the returned path tells how far the walk got.
      if (missing == MissingDirs::Nearest) break;
      // O_NOFOLLOW refuses a link with ELOOP on Linux, with ENOTDIR elsewhere: say which.
      struct stat st {};
      if (::fstatat(fd.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return fail(Error::system("mkdir", next, err));
    }
    // Descriptor and path advance together, so at every exit from the loop they stand for the same
    // directory.
    fd = std::move(below);
    path = std::move(next);
  }
  return OpenDir(std::move(fd), std::move(path));
}

int OpenDir::renameNoReplaceErrno(const std::string& from, const std::string& to) const {
  if (!valid()) return EBADF;
  // Only single names are taken, since a slash could lead the rename into another directory.
  if (from.find('/') != std::string::npos || to.find('/') != std::string::npos) return EINVAL;
  return renameNoReplaceAt(fd_.get(), from, fd_.get(), to);
}

// Opened in one step, so unlike in openInside links along `rel` are followed. Any failure gives an
// OpenDir that is not valid.
OpenDir OpenDir::openBelow(const std::string& rel) const {
  if (!valid() || holdsNul(rel)) return {};
  return OpenDir(Fd(::openat(fd_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// A link gives nothing, even one to a regular file; so does an entry that is missing or cannot be
// looked at.
std::optional<FileVersion> OpenDir::regularFileAt(const std::string& rel) const {
  if (!valid() || holdsNul(rel)) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return versionOf(st);
}

// The lock belongs to the open file, so it lasts while the descriptor handed over in `held` stays
// open. With any other outcome `held` is left as it was.
Result<LockOutcome> tryLockFile(const std::string& path, Fd& held, MissingLockFile missing) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  const int create = missing == MissingLockFile::Create ? O_CREAT : 0;
  Fd fd(::open(path.c_str(), O_RDWR | create | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
               kPrivateFileMode));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      // When the file may be created, ENOENT can only come from a missing directory. Otherwise the
      // directory has to be looked at to tell which of the two is missing.
      if (create != 0) return LockOutcome::NoDirectory;
      struct stat st {};
      return ::stat(dirName(path).c_str(), &st) == 0 ? LockOutcome::NoFile
                                                     : LockOutcome::NoDirectory;
    }
    return fail(Error::system("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": Not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // LOCK_NB makes a lock held elsewhere show up here at once instead of waiting for it.
    if (errno == EWOULDBLOCK) return LockOutcome::Busy;
    return fail(Error::system("flock", path, errno));
  }
  held = std::move(fd);
  return LockOutcome::Locked;
}

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(Error::system("getwd", "", errno));
  // The buffer has room for the longest path, so it is cut at the NUL that getcwd wrote: "/tmp"
  // leaves 4 bytes. A directory path that does not fit fails above.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Gives the last element as `path` spells it, once something is found there; a link counts even
// when it leads nowhere.
Result<std::optional<std::string>> storedNameAt(const std::string& path) {
  TRY_ASSIGN(const FileKind kind, statKind(path, FollowLinks::No));
  if (kind == FileKind::Missing) return std::nullopt;
  return baseName(path);
}

// The name comes back unchanged, with no folding of case.
std::string upperCaseAsVolume(std::string_view name) { return std::string(name); }

}  // namespace quorvane::support
