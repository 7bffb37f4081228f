#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quorvane::support {

// What a status query found. A missing path is an answer, not an error.
enum class FileKind { Missing, Directory, Regular, Symlink, Other };

enum class FollowLinks { No, Yes };

// Permission bits of a file or directory: read, write and execute for its owner, its group
// and others, as POSIX numbers them (0644). Windows keeps none: there they are not used.
using FileMode = std::uint32_t;

// Permission bits used when files and directories are created.
inline constexpr FileMode kDirMode = 0755;
inline constexpr FileMode kPublicFileMode = 0644;
inline constexpr FileMode kPrivateFileMode = 0600;

// Every operation below refuses a path holding a NUL byte with EINVAL ("invalid argument"),
// rather than acting on the part of the path before the NUL.

// An open file descriptor, closed when its holder goes away. On Windows it is a C runtime
// descriptor that owns the file's handle.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now, if open.
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` for reading without blocking (a fifo would otherwise wait for a writer) and
// only when it is a regular file; the descriptor reads as a blocking one after that. With
// FollowLinks::No a symbolic link at `path` fails ("open PATH: too many levels of symbolic
// links"). Errors: "open PATH: reason", "stat PATH: reason" and "open PATH: Not a regular file".
Result<Fd> openRegularFile(const std::string& path, FollowLinks follow = FollowLinks::Yes);

// What tells one version of a file from another: a save in place changes its size or change
// time, a save by rename its inode.
struct FileVersion {
  std::uint64_t dev = 0;  // the device (a volume's serial number elsewhere)
  std::uint64_t ino = 0;  // the file's number on it
  std::int64_t size = 0;
  std::int64_t ctimeNs = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version of the open file `fd` (opened as `path`); fails with "stat PATH: reason".
Result<FileVersion> fileVersionOf(int fd, const std::string& path);

// Reads what one read of `fd` (opened as `path`) gives into `buf`, going on after EINTR:
// the number of bytes read, 0 at the end of the file. Fails with "read PATH: reason".
Result<std::size_t> readSome(int fd, const std::string& path, std::span<char> buf);

// Moves the offset of `fd` (opened as `path`) back to the start of the file, for a second
// read of a file that is still open. Fails with "seek PATH: reason".
Result<void> rewindFile(int fd, const std::string& path);

// Reads `fd` (opened as `path`) to its end through `buf`, handing each piece to `take`, and
// going on after EINTR. Fails with "read PATH: reason".
Result<void> readChunks(int fd, const std::string& path, std::span<char> buf,
                        const std::function<void(std::string_view)>& take);

// Writes all of `data` to `fd` (opened as `path`), going on after short writes and EINTR.
// Fails with "write PATH: reason".
Result<void> writeAll(int fd, const std::string& path, std::string_view data);

// Reads once from `fd` (opened as `path`) at `offset` into `buf`, without moving the file's
// position, going on after EINTR: how many bytes were read (possibly fewer than asked before
// the end), 0 at the end. Fails with "read PATH: reason".
Result<std::size_t> readAt(int fd, const std::string& path, std::span<char> buf,
                           std::uint64_t offset);

// Opens `path` to read its bytes, as openRegularFile does (never blocking, only a regular
// file), except that a directory fails as reading one does ("read PATH: Is a directory").
// `version`, when given, gets the version of the file opened.
Result<Fd> openForReading(const std::string& path, FileVersion* version = nullptr);

// The version of the file at `path`; fails with "stat PATH: reason" ("lstat" when links are
// not followed).
Result<FileVersion> fileVersionAt(const std::string& path, FollowLinks follow);

// Reads a whole file. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// Writes `data` as the whole content of `path`: created with `mode` when missing, otherwise
// truncated and rewritten with its own permission bits kept.
Result<void> writeFile(const std::string& path, std::string_view data, FileMode mode);

// Reads a whole file that must be a regular file (a link to one is fine). The open never
// blocks: a fifo, device or directory fails at once with "open PATH: Not a regular file".
// `version`, when given, gets the file's version as it was opened, before any byte was read.
Result<std::string> readRegularFile(const std::string& path, FileVersion* version = nullptr);

// Creates `path` and its missing parents with `mode`; an existing directory is fine. Works
// from the top down without recursion, so any depth the file system accepts is fine.
Result<void> mkdirAll(const std::string& path, FileMode mode);

// Creates the one directory `path` with `mode` (less the umask); fails with "mkdir PATH:
// reason", also when something is there already.
Result<void> makeDir(const std::string& path, FileMode mode);

// Removes the file (not a directory) at `path`; fails with "remove PATH: reason".
Result<void> removeFile(const std::string& path);

// Hidden temporary files the tool writes beside their targets start with this prefix.
inline constexpr std::string_view kTempPrefix = ".quorvane-tmp-";

// Whether `name` (one path element) is such a temporary file name.
bool isTempName(std::string_view name);

// Whether `name` has exactly the form of the temporary files the tool makes: the prefix and 16
// lowercase hexadecimal digits. Only such a name is ever removed as a leftover.
bool isOwnTempName(std::string_view name);

// Removes the temporary files (isOwnTempName) a killed command left in the directory `dir`;
// nothing else is touched, a missing directory is fine and a failed removal is disregarded.
// Only a command that holds the workspace may call it: another command's files are not stale.
void removeStaleTempFiles(const std::string& dir);

class OpenDir;

// What an atomic write does with a symbolic link at its target: write the file the link names
// (a user's file kept elsewhere), or replace the link itself as a directory entry (the tool's
// own files, which must never reach outside their directory).
enum class LinkAtTarget { WriteThrough, Replace };

// Which permission bits an atomic write gives a file that replaces a regular file: the
// replaced file's (a mode its owner chose), or always the mode asked for (a file that holds a
// secret, which a copy written by hand with wider bits must not pass on).
enum class ReplacedMode { Kept, Reset };

// A new file written under a hidden temporary name in `dir` (empty: the directory of `target`;
// must be on the same file system), so that `target` is replaced whole or not at all. The
// file gets the permission bits of an existing regular `target`, else `mode` (less the umask);
// with ReplacedMode::Reset it gets exactly `mode` in every case.
// When `dir` is empty, `target` is a symbolic link and `links` is WriteThrough, the file the
// link names is replaced; otherwise the link itself is.
//
// Its life has three steps: write the bytes (write, rewind), make them durable (flush), put
// the file in place (place, placeIfFree). commit() runs the last two. A caller that makes
// many files durable at once (say, with one flush of the file system at the end) may place a
// file without flushing it. Every error message names the target, with one word per failed
// step: "open", "write", "fsync", "close", "rename". A failed step removes the temporary file
// and leaves the target untouched.
class AtomicFile {
 public:
  // Creates the temporary file; fails with "open TARGET: reason", also when `target` is a
  // directory or its name is too long for a directory entry.
  static Result<AtomicFile> create(std::string target, FileMode mode, std::string dir = {},
                                   LinkAtTarget links = LinkAtTarget::WriteThrough,
                                   ReplacedMode replaced = ReplacedMode::Kept);
  // Creates the temporary file in `dir` for `target` (same file system), with `mode` less the
  // umask, without looking at `target` (whose directory may not exist yet): what is there
  // counts only when the file is placed. Fails with "open TARGET: reason".
  static Result<AtomicFile> createIn(const std::string& dir, std::string target, FileMode mode);
  // As above, in the open directory `dir`, which the file keeps open: the placements below
  // reach it through no path.
  static Result<AtomicFile> createIn(const OpenDir& dir, std::string target, FileMode mode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless placed.
  ~AtomicFile();

  // Appends `data`; fails with "write TARGET: reason".
  Result<void> write(std::string_view data);
  // Empties the file to be written again from its start; fails with "write TARGET: reason".
  Result<void> rewind();
  // Flushes the written bytes to disk (fsync), once; fails with "fsync TARGET: reason". May
  // run on another thread than the writes, while nothing else uses this file.
  Result<void> flush();
  // Closes the file and renames it over the target, flushed or not. With `expected`, the
  // target must still be that version of the file just before the rename: a file saved
  // meanwhile is left as it is, and the placement fails with kChangedMeanwhile after
  // "rename TARGET: ". A directory in the way, or a name too long for a directory entry, fails
  // as opening the target for writing would ("open TARGET: reason").
  Result<void> place(const FileVersion* expected = nullptr);
  // As place(), but never replaces an entry at the target: false when something is there,
  // with the file kept (closed) for another try.
  Result<bool> placeIfFree();
  // place() and placeIfFree() at the entry `name` of the open directory `dir` (the target
  // named at creation is only shown in messages): neither follows a link on the way.
  Result<void> placeIn(const OpenDir& dir, const std::string& name);
  Result<bool> placeIfFreeIn(const OpenDir& dir, const std::string& name);
  // flush(), then place(expected).
  Result<void> commit(const FileVersion* expected = nullptr);
  // Closes and removes the temporary file now.
  void discard();

  // The open descriptor of the temporary file (-1 once closed, placed or discarded).
  int fd() const { return fd_.get(); }
  const std::string& tempPath() const { return tempPath_; }
  const std::string& target() const { return target_; }

 private:
  AtomicFile(std::string target, std::string tempPath, Fd fd)
      : target_(std::move(target)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}
  // Closes the file once its bytes are written; fails with "close TARGET: reason".
  Result<void> close();
  // Removes the temporary file and hands `error` back.
  Error drop(Error error);
  std::string target_;
  std::string tempPath_;  // empty once placed or discarded
  Fd fd_;
  bool flushed_ = false;
  // The directory that holds the temporary file, when it was created in an OpenDir (POSIX).
  Fd dir_;
};

// The reason AtomicFile::commit gives when the target changed after it was read.
inline constexpr std::string_view kChangedMeanwhile = "file changed while it was being rewritten";

// The whole of `data` as `path`, through an AtomicFile: a new file gets `mode`, an existing
// regular file keeps its permission bits (ReplacedMode::Reset: gets `mode` as well).
Result<void> writeFileAtomic(const std::string& path, std::string_view data, FileMode mode,
                             LinkAtTarget links = LinkAtTarget::WriteThrough,
                             ReplacedMode replaced = ReplacedMode::Kept);

// rename that never replaces an existing `to` (renameat2 RENAME_NOREPLACE; where the file
// system lacks it, a hard link and the removal of `from`); fails with "rename FROM: File
// exists" (EEXIST) when `to` is taken.
Result<void> renameNoReplace(const std::string& from, const std::string& to);

// renameNoReplace without the message: 0 when moved, else the reason as an errno value
// (EEXIST: `to` is taken).
int renameNoReplaceErrno(const std::string& from, const std::string& to);

// Removes `path` and everything below it without following links and without entering another
// file system mounted below it (that fails with "remove PATH: Invalid cross-device link" and
// leaves the mount point and what holds it); a missing path is fine.
Result<void> removeAll(const std::string& path);

// The kind of entry at `path`; FileKind::Missing when nothing is there (ENOENT).
Result<FileKind> statKind(const std::string& path, FollowLinks follow);

struct DirEntry {
  std::string name;
  FileKind kind;  // of the entry itself; links are not followed
  // A regular file's version as the listing itself tells it, where the system's listing carries
  // one (Windows: size, times, file number and volume, the same values fileVersionAt gives for
  // a file no program holds open for writing); nothing elsewhere, and for an entry the listing
  // cannot vouch for (a reparse point).
  std::optional<FileVersion> version;
};

// The entries of a directory (without "." and ".."), in ascending byte order of names.
Result<std::vector<DirEntry>> listDir(const std::string& path);

enum class WalkAction { Continue, SkipDir };

struct WalkEntry {
  const std::string& relPath;   // "/"-separated, relative to the walk's root
  const std::string& fullPath;  // root joined with relPath
  std::string_view name;
  FileKind kind;               // links are not followed
  const FileVersion* version;  // DirEntry::version, or null when the listing gave none
};

// Walks the tree below `root` depth first, entries of each directory in ascending byte order,
// a directory before its contents. The root itself (followed when it is a link) is read but not
// reported. Returning SkipDir for a directory skips it unread. The first error (of the walk or
// of `visit`) ends the walk and is returned.
Result<void> walkTree(const std::string& root,
                      const std::function<Result<WalkAction>(const WalkEntry&)>& visit);

// What OpenDir::openInside does with a directory on the way that is not there.
enum class MissingDirs {
  Make,     // makes it (kDirMode)
  Nearest,  // stops there: the deepest directory that exists is opened
};

// A directory held open, so that many entries below it are looked up without resolving its
// whole path each time.
class OpenDir {
 public:
  OpenDir() = default;
  // The directory `path`; an invalid one when it cannot be opened.
  static OpenDir open(const std::string& path);
  // The directory `rel` ("/"-separated, "" for the root itself) below `root`, each element
  // opened from the one before without following a symbolic link, so that nothing made or
  // placed in it lands outside `root`. With MissingDirs::Nearest the walk stops at the first
  // element that is not a directory (missing, a file, a link) and opens the one before.
  // Fails with "mkdir PATH: reason": ELOOP ("Too many levels of symbolic links") for a link,
  // ENOTDIR for another file on the way, ENAMETOOLONG for a path longer than the system's
  // paths may be; or with "open ROOT: reason" when the root cannot be opened.
  static Result<OpenDir> openInside(const std::string& root, std::string_view rel,
                                    MissingDirs missing);
  // renameNoReplace for two entries of this directory: 0 when moved, else the reason as an
  // errno value (EEXIST: `to` is taken).
  int renameNoReplaceErrno(const std::string& from, const std::string& to) const;
  // The path it was opened as (for openInside: the root joined with what was opened).
  const std::string& path() const { return path_; }
  bool valid() const { return fd_.valid(); }
  // The directory `rel` below this one; an invalid one when it cannot be opened.
  OpenDir openBelow(const std::string& rel) const;
  // The version of the entry `rel` below this directory (a link is not followed) when it is a
  // regular file; nothing when it is not or cannot be looked at.
  std::optional<FileVersion> regularFileAt(const std::string& rel) const;

 private:
  explicit OpenDir(Fd fd, std::string path = {}) : fd_(std::move(fd)), path_(std::move(path)) {}
  friend class AtomicFile;
  Fd fd_;
  // The directory's path: for messages, and where the system opens nothing relative to a
  // directory (Windows).
  std::string path_;
};

// What tryLockFile found.
enum class LockOutcome { Locked, Busy, NoDirectory, NoFile };

// Whether tryLockFile creates a missing lock file.
enum class MissingLockFile { Create, Leave };

// Opens `path` (created with permission bits 0600 when missing, unless `missing` is Leave;
// never through a symbolic link and never waiting on a fifo) and takes an exclusive lock on it
// without waiting, held as long as `held` stays open (the system drops it when the process
// ends). Busy: another process holds the lock; NoDirectory: the directory of `path` does not
// exist; NoFile (only with Leave): the file does not. Fails with "open PATH: reason",
// "open PATH: Not a regular file", "stat PATH: reason" or "flock PATH: reason".
Result<LockOutcome> tryLockFile(const std::string& path, Fd& held,
                                MissingLockFile missing = MissingLockFile::Create);

// The name under which the entry at `path` is stored in its directory, links not followed: on
// Windows the long name of an entry that `path` reaches through its short (8.3) alias or in
// another letter case; elsewhere the last element of `path`. Nothing when no entry is there (or
// the name is one no entry can hold). Fails with "lstat PATH: reason".
Result<std::optional<std::string>> storedNameAt(const std::string& path);

// `name` with its letters in upper case as the local volume compares names: on Windows through
// the system's upper-case table (the one NTFS and CompareStringOrdinal use); elsewhere, where
// names keep their letter case, `name` unchanged. Text that is not UTF-8 stays as it is.
std::string upperCaseAsVolume(std::string_view name);

// Lexical path handling, POSIX rules.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
bool isAbsPath(std::string_view path);

// The current working directory.
Result<std::string> currentDir();

}  // namespace quorvane::support
